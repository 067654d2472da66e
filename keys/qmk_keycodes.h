#pragma once

#include <cstdint>
#include <optional>

// The keyboard's firmware names its keys by QMK keycode (what VIA reads and
// writes). The operating system sees them as HID usages, which the kernel's
// HID input driver turns into Linux input event codes. These tables follow
// both steps for the keycodes a key of this keyboard can send by itself:
// the basic keycodes (the HID keyboard page) and QMK's media keycodes (the
// consumer page). Layer, macro and custom keycodes send nothing the host
// sees, so they have no code here.
namespace velto::keys {

enum class HidPage : std::uint8_t { keyboard = 0x07, consumer = 0x0C };

struct HidUsage {
  HidPage page = HidPage::keyboard;
  std::uint16_t usage = 0;
};

// The HID usage a QMK keycode is sent as; none for keycodes that send none.
std::optional<HidUsage> hidUsageOf(std::uint16_t qmkKeycode);

// The Linux input event code the kernel reports for a HID usage of these two
// pages (its hid-input table); none where it reports none.
std::optional<std::uint16_t> linuxCodeOf(HidUsage usage);

// Both steps at once.
std::optional<std::uint16_t> linuxCodeOfQmk(std::uint16_t qmkKeycode);

}  // namespace velto::keys
