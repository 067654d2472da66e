/*
 * Describes the settings document as constant rule tables and turns stored text into checked
 * settings. The tables point to one another, from single values up to settingsRule, and
 * schema::check walks them; the functions here add what the tables do not state, such as size
 * limits and names that must agree. Loading parses the text, sets unknown top-level fields aside,
 * checks the rest and lays it over the defaults. Problems come back as text for the user, with
 * nullopt from a check meaning none was found.
 */
#include "service/settings_schema.h"

#include "service/json_document.h"

namespace velto::service {
namespace {

using schema::Field;
using schema::Keys;
using schema::Rule;
using schema::Text;
using Type = Rule::Type;

constexpr std::size_t maxNameBytes = 100;

constexpr std::string_view programKinds[] = {"keyboard"};
constexpr std::string_view weatherModes[] = {"off", "celsius", "fahrenheit"};

constexpr Rule boolean{.type = Type::boolean};

// Program actions: a chord to press, text to type, or a pause.
constexpr Rule chord{.type = Type::text, .most = 160, .text = Text::chord};
constexpr Rule typedText{.type = Type::text, .most = 1000};
constexpr Rule delay{.type = Type::integer, .min = 0, .max = 10000};
constexpr Field actionFields[] = {{"key", &chord}, {"text", &typedText}, {"delay_ms", &delay}};
constexpr Rule action{.type = Type::object, .fields = actionFields, .exactlyOne = true};
constexpr Rule actions{.type = Type::list, .most = 256, .item = &action};
// Maps a control to its list of actions, so the actions rule bounds each control's list
// separately, at 256.
constexpr Rule events{.type = Type::map, .most = maxCatalogIds, .item = &actions, .keys = Keys::controls};
constexpr Rule kind{.type = Type::text, .most = 16, .text = Text::oneOf, .choices = programKinds};
constexpr Rule version{.type = Type::integer, .min = 1, .max = 2};
constexpr Field programFields[] = {
    {"kind", &kind, true}, {"version", &version, true}, {"name", &programNameRule, true}, {"events", &events, true}};
// Shares programFields with programRule, so a changed field applies to saved programs and the
// keyboard's own alike. Null is accepted here because it is the default, meaning no program.
constexpr Rule programOrNull{.type = Type::object, .nullable = true, .fields = programFields};

constexpr Rule binding{.type = Type::text, .most = 164, .text = Text::binding};
constexpr Rule profileBindings{.type = Type::map, .most = maxCatalogIds, .item = &binding, .keys = Keys::controls};
constexpr Rule bindings{.type = Type::map, .most = maxCatalogIds, .item = &profileBindings, .keys = Keys::profiles};
// The key limit equals the one in programNameRule because checkSettings wants each key to match
// its program's name. programRule is defined further down; taking its address needs just the
// declaration.
constexpr Rule programs{
    .type = Type::map, .most = maxPrograms, .item = &programRule, .keys = Keys::names, .keyBytes = maxNameBytes};
constexpr Field liveFields[] = {{"enabled", &boolean, true}};
constexpr Rule live{.type = Type::object, .fields = liveFields};
constexpr Rule pinned{.type = Type::text, .most = 32, .text = Text::profile};
// The profile follows the application in front, or stays the pinned one.
constexpr std::string_view profileModes[] = {"follow", "pin"};
// A rule: an application pattern, an optional part of the window title, and
// the profile they choose. 64 rules of the longest texts stay far below the
// settings file's limit.
constexpr Rule ruleApp{.type = Type::text, .most = 200, .text = Text::nonEmpty};
constexpr Rule ruleTitle{.type = Type::text, .most = 200};
constexpr Rule ruleProfile{.type = Type::text, .most = 32, .text = Text::profile};
constexpr Field ruleFields[] = {{"app", &ruleApp, true}, {"title", &ruleTitle, true}, {"profile", &ruleProfile, true}};
constexpr Rule profileRule{.type = Type::object, .fields = ruleFields};
// Each key here also needs an entry in defaultSettings, and a key missing here is treated as
// unknown by parseSettings.
constexpr Field settingsFields[] = {
    {"bindings", &bindings},         {"programs", &programs},
    {"keyboard_program", &programOrNull}, {"keyboard_program_enabled", &boolean},
    {"keyboard_live", &live},        {"weather_mode", &weatherModeRule},
    {"pinned_profile", &pinned},     {"profile_mode", &profileModeRule},
    {"profile_rules", &profileRulesRule},
};

// Measures the program as toJsonText writes it, so spacing in the incoming document does not
// count. Exactly maxProgramBytes still passes.
std::optional<std::string> checkSize(const Json& program, std::string_view where) {
  if (toJsonText(program).size() <= maxProgramBytes) return std::nullopt;
  return std::string(where) + " 超过 " + std::to_string(maxProgramBytes / 1024) + " KB。";
}

}  // namespace

constexpr Rule programNameRule{.type = Type::text, .most = maxNameBytes, .text = Text::nonEmpty};
constexpr Rule programRule{.type = Type::object, .fields = programFields};
constexpr Rule weatherModeRule{.type = Type::text, .most = 16, .text = Text::oneOf, .choices = weatherModes};
constexpr Rule profileModeRule{.type = Type::text, .most = 16, .text = Text::oneOf, .choices = profileModes};
constexpr Rule profileRulesRule{.type = Type::list, .most = maxProfileRules, .item = &profileRule};
constexpr Rule settingsRule{.type = Type::object, .fields = settingsFields};

// The parser is given the same nesting limit, so a valid document must fit in it. The deepest path
// has six containers: settings, programs, a program, its events, a control's list and an action. A
// deeper rule fails the build here instead of making valid files unreadable.
static_assert(schema::depthOf(settingsRule) <= maxDocumentNesting);

Json defaultSettings() {
  return {
      {"bindings", Json::object()},
      {"programs", Json::object()},
      {"keyboard_program", nullptr},
      {"keyboard_program_enabled", false},
      {"keyboard_live", {{"enabled", false}}},
      {"weather_mode", "off"},
      {"pinned_profile", "office"},
      {"profile_mode", "follow"},
      {"profile_rules", profileRulesJson(live::defaultProfileRules())},
  };
}

Json profileRulesJson(const std::vector<live::ProfileRule>& rules) {
  // Starts as an explicit array so that no rules gives [] and not null, which a list rule without
  // nullable does not provide for.
  auto list = Json::array();
  for (const auto& rule : rules) list.push_back({{"app", rule.app}, {"title", rule.title}, {"profile", rule.profile}});
  return list;
}

// Tolerates unchecked input: anything but a list gives no rules, entries that are not objects are
// skipped, and a missing or non-text member becomes empty. For example, [5, {"app": "x"}] gives
// one rule with app "x" and an empty title and profile.
std::vector<live::ProfileRule> profileRulesFrom(const Json& list) {
  std::vector<live::ProfileRule> rules;
  if (!list.is_array()) return rules;
  for (const auto& rule : list) {
    if (!rule.is_object()) continue;
    auto text = [&](const char* name) {
      auto found = rule.find(name);
      return found != rule.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    rules.push_back({text("app"), text("title"), text("profile")});
  }
  return rules;
}

std::optional<std::string> checkProgram(const Json& program, const Catalog& catalog, std::string_view where) {
  if (auto problem = schema::check(program, programRule, catalog, where)) return problem;
  return checkSize(program, where);
}

std::optional<std::string> checkSettings(const Json& settings, const Catalog& catalog,
                                         std::string_view where) {
  if (auto problem = schema::check(settings, settingsRule, catalog, where)) return problem;
  // Absent fields are fine here, since parseSettings fills them from the defaults afterwards.
  if (auto kept = settings.find("programs"); kept != settings.end()) {
    for (const auto& [name, program] : kept->items()) {
      auto at = "programs[" + quote(name) + "]";
      // Reading a member of a const Json requires that it exists, so this must stay after the
      // schema check. An entry "A" whose program is named "B" is refused.
      if (program["name"] != name) return at + ".name 与它在 programs 中的名称不同。";
      if (auto problem = checkSize(program, at)) return problem;
    }
  }
  if (auto used = settings.find("keyboard_program"); used != settings.end() && !used->is_null())
    return checkSize(*used, "keyboard_program");
  return std::nullopt;
}

std::optional<StoredSettings> parseSettings(std::string_view text, const Catalog& catalog, std::string& error) {
  auto stored = parseDocument(text, maxDocumentNesting, error);
  if (!stored) return std::nullopt;
  StoredSettings result;
  if (stored->is_object()) {
    // Unknown fields are moved out before the check, so they are kept without being held to the
    // schema. The iterator advances by erase's result, as the erased one is no longer valid.
    for (auto member = stored->begin(); member != stored->end();) {
      bool known = false;
      for (const schema::Field& field : settingsRule.fields) known = known || field.name == member.key();
      if (known) {
        ++member;
        continue;
      }
      result.unknown[member.key()] = std::move(member.value());
      member = stored->erase(member);
    }
    if (toJsonText(result.unknown).size() > maxUnknownBytes) {
      error = "设置文件中本版本不认识的字段共超过 " + std::to_string(maxUnknownBytes / (1024 * 1024)) + " MB。";
      return std::nullopt;
    }
  }
  // A document that is not an object skips the sorting above and meets the schema here.
  if (auto problem = checkSettings(*stored, catalog, "设置文件")) {
    error = *problem;
    return std::nullopt;
  }
  // Replaces whole top-level values without merging inside them: {"weather_mode": "celsius"}
  // changes that one default, while stored profile_rules replace the entire default list.
  result.settings = defaultSettings();
  for (auto& [key, value] : stored->items()) result.settings[key] = std::move(value);
  return result;
}

}  // namespace velto::service
