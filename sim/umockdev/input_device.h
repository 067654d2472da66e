#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim/umockdev/evdev_node.h"
#include "sim/wire.h"

// Input devices in sysfs as the kernel makes them and udev describes them:
// inputN below its parent device, with its eventN node, the kernel's
// properties and attributes (name, ids, capability bitmaps in its own
// format) and the ID_INPUT* properties udev's input_id derives from them.
namespace velto::sim::umockdev {

struct InputDevice {
  int number = 0;
  std::string inputPath;  // "/sys/devices/.../input/input7"
  std::string eventPath;  // inputPath + "/event7"
  std::string devnode;    // "/dev/input/event7"
};

// `parent` is the folder that holds "inputN": the HID device's "input"
// folder, or "/sys/devices/virtual/input".
InputDevice inputDevice(const std::string& parent, int number);

// The records of the input device and its event node; `extra` holds the
// properties udev adds from elsewhere (the USB device's ids), for both.
std::string inputRecords(const InputDevice& device, const InputLook& look,
                         const std::vector<std::pair<std::string, std::string>>& extra);

// A bitmap as the kernel prints it in sysfs and uevents: longs in hex from
// the highest one set, separated by spaces; "0" for none.
template <std::size_t N>
inline std::string kernelBitmap(const std::bitset<N>& bits) {
  constexpr std::size_t longs = (N - 1 + 63) / 64;
  std::string text;
  for (std::size_t i = longs; i-- > 0;) {
    unsigned long long word = 0;
    for (std::size_t b = 0; b < 64 && i * 64 + b < N; ++b) {
      if (bits[i * 64 + b]) word |= 1ull << b;
    }
    if (text.empty() && word == 0) continue;
    char part[24];
    std::snprintf(part, sizeof part, "%s%llx", text.empty() ? "" : " ", word);
    text += part;
  }
  return text.empty() ? "0" : text;
}

// The two input devices the kernel's HID driver makes for the keyboard
// interface, one per application of its report descriptor: the keyboard's
// keys ("NAME Keyboard") and its consumer keys ("NAME Consumer Control").
// `name`, `phys` and `uniq` are the HID device's.
InputLook keyboardKeysLook(const UsbDevice& device, const std::string& name, const std::string& phys);
InputLook keyboardConsumerLook(const UsbDevice& device, const std::string& name, const std::string& phys);

}  // namespace velto::sim::umockdev
