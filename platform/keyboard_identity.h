#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velto::platform {

// What the runtime asks the keyboard's firmware over its vendor raw-HID
// interface, once per appearance and never while the firmware tool has it.
struct KeyboardFirmwareInfo {
  std::optional<int> revision;  // from the identity reply (33..36), none for the factory build or no reply
  bool via = false;             // the firmware answered VIA
  // Layer 0 as VIA reads it: row by row, 2 rows of 6 QMK keycodes.
  std::array<std::uint16_t, 12> layer0{};
  // Encoder keycodes on layer 0: [encoder][0 counter-clockwise, 1 clockwise].
  std::array<std::array<std::uint16_t, 2>, 2> encoders{};
  bool encodersRead = false;
};

class KeyboardIdentity {
 public:
  virtual ~KeyboardIdentity() = default;
  // Blocking, bounded (each reply waited for at most 1.6 s): the runtime
  // calls it off the key path, on a worker thread.
  virtual KeyboardFirmwareInfo read(const std::string& hidraw) = 0;
};

}  // namespace velto::platform
