#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/bus.h"

// What the keyboard's two programs do with one request, apart from the bus:
// the chip maker's bootloader on the flash, and the running firmware on its
// raw-HID interface.
namespace velto::sim::detail {

// The flash as the bootloader sees it.
class FlashMemory {
 public:
  virtual ~FlashMemory() = default;
  virtual Bytes read(std::size_t offset, std::size_t length) = 0;
  virtual void write(std::size_t offset, const Bytes& bytes) = 0;
};

struct BootloaderAnswer {
  Bytes reply;
  std::string kind;  // counter name of the request
  bool leave = false;
};

// `corruptWrite` flips one bit of the page data before it is programmed.
BootloaderAnswer bootloaderRequest(const Bytes& request, const BootloaderLook& look, FlashMemory& flash,
                                   bool corruptWrite);

struct KeyChange {
  int layer = 0, row = 0, column = 0;
  std::uint16_t keycode = 0;
};

struct EncoderChange {
  int layer = 0, encoder = 0;
  bool clockwise = false;
  std::uint16_t keycode = 0;
};

struct ApplicationAnswer {
  std::optional<Bytes> reply;  // the input report, nullopt when none is sent
  std::string kind;            // counter name of the request
  bool switchToBootloader = false;
  std::optional<KeyChange> keyChange;
  std::optional<EncoderChange> encoderChange;
};

// `report` is the 32-byte output report without its report ID; `keymap` and
// `encoders` are the keymap and encoder keymap files' bytes.
ApplicationAnswer applicationReport(const Firmware& firmware, const ApplicationLook& look, const Bytes& report,
                                    const Bytes& keymap, const Bytes& encoders);

// The matrix and its layers: where a keycode sits in the two keymap files.
inline constexpr int kLayers = 5, kRows = 2, kColumns = 6, kEncoders = 2;
inline constexpr std::size_t keymapOffset(int layer, int row, int column) {
  return static_cast<std::size_t>(24 * layer + 12 * row + 2 * column);
}
inline constexpr std::size_t encoderOffset(int layer, int encoder, bool clockwise) {
  return static_cast<std::size_t>(8 * layer + 4 * encoder + (clockwise ? 2 : 0));
}
inline std::uint16_t keycodeAt(const Bytes& map, std::size_t offset) {
  return static_cast<std::uint16_t>(map.at(offset) << 8 | map.at(offset + 1));
}

// The product string the running firmware gives its USB device.
std::string productString(const Firmware& firmware, const ApplicationLook& look);

inline constexpr std::uint16_t kBootKeycode = 0x7C00;
// Keymap offsets of the two Fn-layer keys (layer 1 and 3, row 0, column 1).
inline constexpr std::size_t kFnKeyOffsets[] = {26, 74};

}  // namespace velto::sim::detail
