/*
 * Turns the catalog text into a Catalog, or into a reason for refusing it. loadCatalog reads the
 * file within a size limit and hands it to parseCatalog, which checks the ids of both lists, then
 * the places, and then fills in the control order and the AI screen profiles. The later steps read
 * ids without checking them, so they must stay after the id checks. The first problem found ends
 * the work, and the partly filled catalog is dropped.
 */
#include "service/catalog.h"

#include <algorithm>
#include <cstdint>

#include "service/json.h"

#include "service/json_document.h"

namespace velto::service {
namespace {

constexpr std::size_t maxCatalogBytes = 64 * 1024;
// The document, its lists, their entries, a place.
constexpr std::size_t catalogNesting = 4;
constexpr std::size_t maxIdBytes = 32;

// Compares against ASCII ranges directly, so the locale has no influence. Capitals, spaces and
// bytes of non-ASCII text are refused.
bool isId(std::string_view text) {
  return !text.empty() && text.size() <= maxIdBytes && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool readIds(const Json& document, const char* list, std::set<std::string, std::less<>>& ids,
             std::string& error) {
  auto entries = document.find(list);
  if (entries == document.end() || !entries->is_array() || entries->empty() || entries->size() > maxCatalogIds) {
    error = std::string("目录缺少 ") + list + " 列表，或它为空，或超过 " + std::to_string(maxCatalogIds) + " 项。";
    return false;
  }
  for (const auto& entry : *entries) {
    // An entry that isn't an object yields its own end(), so the one test below covers both that
    // and a missing id.
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (id == entry.end() || !id->is_string() || !isId(id->get_ref<const std::string&>())) {
      error = std::string("目录的 ") + list + " 中有一项没有有效的 id。";
      return false;
    }
    // insert reports false in `second` when the id is already in the set, which finds repeats
    // without a separate lookup.
    if (!ids.insert(id->get<std::string>()).second) {
      error = std::string("目录的 ") + list + " 中 id " + quote(id->get_ref<const std::string&>()) + " 重复。";
      return false;
    }
  }
  return true;
}

// The type is checked first because reading a non-number would throw. A huge unsigned value turns
// negative in the conversion and is refused, so the later reads as int can't overflow.
bool isIndex(const Json& value) {
  return value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() < maxPlaceIndex;
}

// The place an entry names, if any; false, with the reason, when it names one badly.
bool readPlace(const Json& entry, std::optional<live::ControlPlace>& place, std::string& error) {
  const auto& id = entry.at("id").get_ref<const std::string&>();
  auto matrix = entry.find("matrix");
  auto encoder = entry.find("encoder");
  // Sets the message and returns false, so each check can refuse and leave in one statement. An
  // entry with neither member passes, with `place` left empty.
  auto refuse = [&](const std::string& what) {
    error = "目录中按键 " + quote(id) + " 的" + what;
    return false;
  };
  if (matrix != entry.end() && encoder != entry.end()) return refuse("位置同时写了 matrix 和 encoder。");
  if (matrix != entry.end()) {
    // The size is checked before the elements are read; the order of these conditions matters.
    if (!matrix->is_array() || matrix->size() != 2 || !isIndex((*matrix)[0]) || !isIndex((*matrix)[1]))
      return refuse("matrix 应为 [行, 列]，两者都是 0 到 " + std::to_string(maxPlaceIndex - 1) + " 的整数。");
    place = live::ControlPlace{.control = id,
                               .kind = live::ControlPlace::Kind::matrix,
                               .row = (*matrix)[0].get<int>(),
                               .column = (*matrix)[1].get<int>()};
  } else if (encoder != entry.end()) {
    if (!encoder->is_array() || encoder->size() != 2 || !isIndex((*encoder)[0]) || !(*encoder)[1].is_string() ||
        ((*encoder)[1] != "ccw" && (*encoder)[1] != "cw"))
      return refuse("encoder 应为 [编号, \"ccw\" 或 \"cw\"]，编号是 0 到 " + std::to_string(maxPlaceIndex - 1) +
                     " 的整数。");
    place = live::ControlPlace{.control = id,
                               .kind = live::ControlPlace::Kind::encoder,
                               .encoder = (*encoder)[0].get<int>(),
                               .clockwise = (*encoder)[1] == "cw"};
  }
  return true;
}

// Only the fields of the shared kind are compared, as the others aren't set from the catalog. The
// two directions of one encoder are different places.
bool samePlace(const live::ControlPlace& a, const live::ControlPlace& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == live::ControlPlace::Kind::matrix) return a.row == b.row && a.column == b.column;
  return a.encoder == b.encoder && a.clockwise == b.clockwise;
}

// Runs after readIds, so every entry is an object with a valid id.
bool readPlaces(const Json& controls, std::vector<live::ControlPlace>& places, std::string& error) {
  for (const auto& entry : controls) {
    std::optional<live::ControlPlace> place;
    if (!readPlace(entry, place, error)) return false;
    if (!place) continue;
    // A plain scan is enough: with at most 64 controls there are at most 2,016 comparisons.
    for (const auto& taken : places) {
      if (samePlace(taken, *place)) {
        error = "目录中按键 " + quote(place->control) + " 与 " + quote(taken.control) + " 的位置相同。";
        return false;
      }
    }
    places.push_back(std::move(*place));
  }
  return true;
}

}  // namespace

std::optional<Catalog> parseCatalog(std::string_view text, std::string& error) {
  auto document = parseDocument(text, catalogNesting, error);
  if (!document) return std::nullopt;
  if (!document->is_object()) {
    error = "目录应为 JSON 对象。";
    return std::nullopt;
  }
  Catalog catalog;
  // The || chain stops at the first failure, so readPlaces runs only once "controls" is known to
  // be an array of objects with valid ids.
  if (!readIds(*document, "profiles", catalog.profiles, error) ||
      !readIds(*document, "controls", catalog.controls, error) ||
      !readPlaces((*document)["controls"], catalog.places, error))
    return std::nullopt;
  // The set sorts its ids, putting k10 before k2, so the catalog's own order has to be kept
  // separately.
  for (const auto& entry : (*document)["controls"]) catalog.controlOrder.push_back(entry["id"].get<std::string>());
  for (const auto& entry : (*document)["profiles"]) {
    auto screen = entry.find("ai_screen");
    // Only a JSON true counts. Any other value, such as 1 or "true", leaves the profile out
    // without an error.
    if (screen != entry.end() && *screen == true) catalog.aiScreenProfiles.insert(entry["id"].get<std::string>());
  }
  return catalog;
}

std::optional<Catalog> loadCatalog(const std::filesystem::path& pageRoot, std::string& error) {
  auto text = readSmallFile(pageRoot / catalogFile, maxCatalogBytes, error);
  if (!text) return std::nullopt;
  auto catalog = parseCatalog(*text, error);
  // Puts the file's path in front of parsing errors; an error from reading the file is passed on
  // as it is.
  if (!catalog) error = (pageRoot / catalogFile).string() + "：" + error;
  return catalog;
}

}  // namespace velto::service
