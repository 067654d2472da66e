/*
 * Turns a JSON catalog into a list of control places and looks controls up in it by id.
 * readControlPlaces reads the text under a size limit, parses it and converts the controls in file
 * order. One bad control fails the whole read, so no partial list comes back.
 */
#include "sim/catalog.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velto::sim {
namespace {

constexpr std::uintmax_t kMaxCatalogBytes = 1 << 20;

std::string readCatalog(const std::filesystem::path& path) {
  std::error_code error;
  // A FIFO or a device would block or never end: only a plain file is read.
  if (!std::filesystem::is_regular_file(path, error)) throw std::runtime_error(path.string() + " is not a file");
  // When the size can't be read, file_size returns the largest uintmax_t, so that failure ends in
  // this throw too.
  if (std::filesystem::file_size(path, error) > kMaxCatalogBytes || error) {
    throw std::runtime_error(path.string() + " is too large for a catalog");
  }
  std::ifstream in(path, std::ios::binary);
  // One byte more than the limit, so that a file that grew after the size check is still noticed.
  std::string text(kMaxCatalogBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxCatalogBytes) throw std::runtime_error(path.string() + " is too large for a catalog");
  return text;
}

ControlPlace placeOf(const nlohmann::json& control) {
  ControlPlace place;
  place.id = control.at("id").get<std::string>();
  // The matrix place wins when a control has both keys.
  if (control.contains("matrix")) {
    place.row = control.at("matrix").at(0).get<int>();
    place.column = control.at("matrix").at(1).get<int>();
  } else if (control.contains("encoder")) {
    place.encoder = true;
    place.index = control.at("encoder").at(0).get<int>();
    const std::string direction = control.at("encoder").at(1).get<std::string>();
    if (direction != "cw" && direction != "ccw") throw std::runtime_error("encoder direction " + direction);
    place.clockwise = direction == "cw";
  } else {
    throw std::runtime_error("control " + place.id + " has no place on the keyboard");
  }
  return place;
}

}  // namespace

std::vector<ControlPlace> readControlPlaces(const std::filesystem::path& catalog) {
  std::vector<ControlPlace> places;
  try {
    const nlohmann::json document = nlohmann::json::parse(readCatalog(catalog));
    for (const nlohmann::json& control : document.at("controls")) {
      places.push_back(placeOf(control));
    }
  } catch (const nlohmann::json::exception& error) {
    // The JSON library's exceptions do not derive from std::runtime_error, so they need a handler
    // of their own.
    throw std::runtime_error(catalog.string() + ": " + error.what());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(catalog.string() + ": " + error.what());
  }
  return places;
}

// The reference points into `places` and is good only as long as that vector is unchanged. Of
// duplicate ids the first wins.
const ControlPlace& findControl(const std::vector<ControlPlace>& places, const std::string& id) {
  for (const ControlPlace& place : places) {
    if (place.id == id) return place;
  }
  throw std::invalid_argument("no control " + id + " in the catalog");
}

}  // namespace velto::sim
