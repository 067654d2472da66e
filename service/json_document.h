#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/json.h"

namespace velto::service {

// Members one object of a document may have. Every object this service
// keeps has far fewer (a profile's bindings: one per control); the bound is
// what keeps an order-keeping parse of a hostile megabyte cheap.
inline constexpr std::size_t maxObjectMembers = 256;

// Parses one JSON document from outside: a request body, the settings file,
// the catalog. Nesting deeper than `maxNesting` arrays and objects, or an
// object of more than maxObjectMembers members, is refused by a scan of the
// bytes before the parser builds anything, so such a document costs neither
// stack nor memory nor time. Nothing, with the reason in words for the user,
// when the text is not JSON, nests too deep or has too wide an object.
std::optional<Json> parseDocument(std::string_view text, std::size_t maxNesting, std::string& error);

// What that scan finds: the deepest nesting of arrays and objects, and the
// most members of any one object. Brackets and colons inside strings do not
// count. The scan stops once either passes its limit.
struct DocumentShape {
  std::size_t depth = 0;
  std::size_t members = 0;
};
DocumentShape shapeOf(std::string_view text, std::size_t maxNesting, std::size_t maxMembers);

// Reads a whole file of at most `maxBytes`. Refused, with the reason in
// words for the user in `error`: anything but a regular file (a FIFO or a device is never waited
// on), a larger file, a read error.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& error);

// JSON text for an answer. Strings that are not UTF-8 are repaired rather
// than thrown on, so no value can make writing an answer fail.
std::string toJsonText(const Json& value);

// A value from outside quoted in a message: at most 40 bytes of it, cut at a
// character boundary.
std::string quote(std::string_view text);

}  // namespace velto::service
