#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "service/json.h"

#include "live/profile_rules.h"
#include "service/catalog.h"
#include "service/schema.h"

namespace velto::service {

// The settings file can be this large, no larger: loading refuses a larger
// file and saving never writes one, so nothing saved can keep the service
// from starting again.
inline constexpr std::size_t maxSettingsBytes = 4 * 1024 * 1024;
// One keyboard program, written compactly.
inline constexpr std::size_t maxProgramBytes = 64 * 1024;
// Programs kept by name. With the program in use, 33 of the largest take
// about half of maxSettingsBytes, so the schema alone keeps every valid
// settings document under it.
inline constexpr std::size_t maxPrograms = 32;
// No document the service reads nests deeper than its schema allows.
inline constexpr std::size_t maxDocumentNesting = 6;
// The top-level members of a settings file this build does not know (a
// newer build's), written compactly. With the largest settings the schema
// allows, they still fit in maxSettingsBytes, so keeping them never makes a
// save fail.
inline constexpr std::size_t maxUnknownBytes = 1024 * 1024;

// Rules choosing the profile from the application in front, in order.
inline constexpr std::size_t maxProfileRules = 64;

// A keyboard program as a user imports it; see docs/settings-api.md.
extern const schema::Rule programRule;
// The name a program is kept under.
extern const schema::Rule programNameRule;
// "off", "celsius" or "fahrenheit".
extern const schema::Rule weatherModeRule;
// "follow" or "pin".
extern const schema::Rule profileModeRule;
// The ordered list of profile rules.
extern const schema::Rule profileRulesRule;
// The whole configuration; every member may be missing, and the defaults
// stand in for it.
extern const schema::Rule settingsRule;

// The configuration a new user starts with, and after a reset.
Json defaultSettings();

// Profile rules as the settings keep them ({"app", "title", "profile"}), and
// back from a list the schema accepted.
Json profileRulesJson(const std::vector<live::ProfileRule>& rules);
std::vector<live::ProfileRule> profileRulesFrom(const Json& list);

// A program as the API imports it and the settings keep it: the schema, and
// at most maxProgramBytes written compactly. The first problem, or nothing.
std::optional<std::string> checkProgram(const Json& program, const Catalog& catalog, std::string_view where);

// A settings document: the schema, every program as checkProgram says, and
// each kept program under its own name. `where` names the document in the
// message.
std::optional<std::string> checkSettings(const Json& settings, const Catalog& catalog,
                                         std::string_view where);

// What a settings file holds.
struct StoredSettings {
  // The settings, the defaults filling in what the file lacks.
  Json settings;
  // Its top-level members the schema does not name, as they are: a newer
  // build wrote them, and keeps them only if they are written back.
  Json unknown = Json::object();
};

// From the bytes of a settings file to what it holds. Nothing, with the
// reason in `error`, when the text is not a settings document: not JSON,
// too deep, a known member not as the schema says, or unknown members of
// more than maxUnknownBytes.
std::optional<StoredSettings> parseSettings(std::string_view text, const Catalog& catalog, std::string& error);

}  // namespace velto::service
