#pragma once

#include <linux/input-event-codes.h>

#include <cstdint>
#include <vector>

// What the bed binds, in one place: the settings velto-core is given, the
// probe's bindings and what the scenarios expect all follow from it. Matrix
// positions and keycodes are layer 0 as the raw-HID server answers it over
// VIA: the factory keymap (row 0: Esc Q W E R T, row 1: LeftCtrl A S D F and
// a layer key) with one key changed, so only a runtime that reads VIA knows
// which control sends it.
namespace velto::vm {

struct BedControl {
  const char* id;          // catalog control
  int row, column;         // matrix position
  std::uint8_t usage;      // HID usage the keyboard sends for it (layer 0)
};

inline constexpr BedControl kPassThrough{"k1", 0, 1, 0x14};  // Q, nothing bound
inline constexpr unsigned kPassThroughCode = KEY_Q;
inline constexpr BedControl kText{"k2", 0, 2, 0x1A};         // W, program: text
inline constexpr BedControl kChord{"k3", 0, 3, 0x1B};        // X (the factory's E), binding Ctrl+Shift+K
inline constexpr const char* kKeymapChange = "0,3=001B";      // for velto-vm-raw-hid
inline constexpr BedControl kHeld{"k4", 0, 4, 0x15};         // R, binding Alt+F9
inline constexpr BedControl kProgram{"k6", 1, 1, 0x04};      // A, program: chord, delay, chord
// The knob (encoder 0) turns the volume in the factory encoder keymap: each
// step is a consumer-page usage pressed and released.
inline constexpr const char* kKnobBound = "knob_right";       // volume up, binding MediaPlayPause
inline constexpr std::uint16_t kKnobBoundUsage = 0x00E9;
inline constexpr unsigned kKnobBoundCode = KEY_PLAYPAUSE;
inline constexpr std::uint16_t kKnobFreeUsage = 0x00EA;        // knob_left, volume down, nothing bound
inline constexpr unsigned kKnobFreeCode = KEY_VOLUMEDOWN;
// Not on the keyboard's layer 0 at all: always passes through.
inline constexpr std::uint8_t kStrayUsage = 0x1D;            // Z
inline constexpr unsigned kStrayCode = KEY_Z;

inline const std::vector<unsigned> kChordCodes{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_K};
inline const std::vector<unsigned> kHeldCodes{KEY_LEFTALT, KEY_F9};
// Text in the session's layout (the guest's X server: US), levels included.
inline constexpr const char* kTextTyped = "Hi there, 42!";
inline constexpr int kProgramDelayMs = 300;
inline const std::vector<unsigned> kProgramFirst{KEY_LEFTCTRL, KEY_C};
inline const std::vector<unsigned> kProgramSecond{KEY_LEFTCTRL, KEY_V};

}  // namespace velto::vm
