#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Where each control the settings page names sits on the keyboard, as the
// page's catalog file says: a matrix position, or one direction of an
// encoder. velto-sim and the tests press controls by these names.
namespace velto::sim {

struct ControlPlace {
  std::string id;                // "k3", "knob_left"
  bool encoder = false;
  int row = 0, column = 0;       // a matrix key
  int index = 0;                 // an encoder step: which encoder
  bool clockwise = false;        //   and which way
};

// Throws std::runtime_error when the file is not a catalog this reader
// understands (not a regular file, over 1 MiB, not JSON, a control without
// its place).
std::vector<ControlPlace> readControlPlaces(const std::filesystem::path& catalog);

// Throws std::invalid_argument for an id the catalog lacks.
const ControlPlace& findControl(const std::vector<ControlPlace>& places, const std::string& id);

}  // namespace velto::sim
