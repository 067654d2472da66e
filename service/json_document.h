#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto::service {

// Parses one JSON document from outside: a request body, the settings file,
// the catalog. Nesting deeper than `maxNesting` arrays and objects is
// refused by a scan of the bytes before the parser builds anything, so a
// deep document costs neither stack nor memory. Nothing, with the reason in
// words for the user, when the text is not JSON or nests too deep.
std::optional<nlohmann::json> parseDocument(std::string_view text, std::size_t maxNesting, std::string& error);

// The deepest nesting of arrays and objects in `text`, counted only as far
// as `limit` + 1. Brackets inside strings do not count.
std::size_t nestingOf(std::string_view text, std::size_t limit);

// Reads a whole file of at most `maxBytes`. Refused, with the reason in
// words for the user in `error`: anything but a regular file (a FIFO or a device is never waited
// on), a larger file, a read error.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& error);

// JSON text for an answer. Strings that are not UTF-8 are repaired rather
// than thrown on, so no value can make writing an answer fail.
std::string toJsonText(const nlohmann::json& value);

// A value from outside quoted in a message: at most 40 bytes of it, cut at a
// character boundary.
std::string quote(std::string_view text);

}  // namespace velto::service
