#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// Layer 0 of the keyboard's keymap as the firmware answers it over its
// vendor raw-HID interface (VIA "get keycode", layer 0, 2 rows of 6), plus
// the revision its identity reply gives.
namespace velto::vm {

struct ViaKeymap {
  std::optional<int> revision;
  std::array<std::uint16_t, 12> layer0{};  // row * 6 + column
};

// The hidraw node of the USB device under `usbDeviceSyspath` whose report
// descriptor is the vendor page 0xFF60; empty when none is there yet.
std::string findRawHid(const std::string& usbDeviceSyspath);

// Each reply is waited for at most `replyMs`; nullopt with `error` set when
// a reply does not come or does not match.
std::optional<ViaKeymap> readViaKeymap(const std::string& hidraw, int replyMs, std::string& error);

}  // namespace velto::vm
