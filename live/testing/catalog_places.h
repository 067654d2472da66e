/*
 * Builds the fixed list of control places that tests can give a runtime, keys by matrix row and
 * column, turns by encoder and direction.
 */
#pragma once

#include <vector>

#include "live/runtime.h"

namespace velto::live::testing {

// The controls of service/page/catalog.json with their places, as the
// service hands them to the runtime.
inline std::vector<ControlPlace> catalogPlaces() {
  using Kind = ControlPlace::Kind;
  auto key = [](const char* id, int row, int column) { return ControlPlace{id, Kind::matrix, row, column, 0, false}; };
  // Each direction is a control of its own: knob_left and knob_right share encoder 0 and differ in
  // clockwise.
  auto turn = [](const char* id, int encoder, bool clockwise) {
    return ControlPlace{id, Kind::encoder, 0, 0, encoder, clockwise};
  };
  // The runtime looks up a pressed control's name by index in its places, so order matters: index
  // 0 is k1.
  return {key("k1", 0, 1),          key("k2", 0, 2),           key("k3", 0, 3),           key("k4", 0, 4),
          key("k5", 1, 0),          key("k6", 1, 1),           key("k7", 1, 2),           key("k8", 1, 3),
          key("k9", 1, 4),          key("k10", 1, 5),          turn("knob_left", 0, false), turn("knob_right", 0, true),
          key("knob_press", 0, 0),  turn("lever_left", 1, false), turn("lever_right", 1, true), key("lever_press", 0, 5)};
}

}  // namespace velto::live::testing
