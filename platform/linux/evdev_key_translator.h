#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

#include "platform/key_event.h"

namespace velto::platform {

// Virtual key code of an evdev key, for every key the recorder names;
// none for keys it does not name and for media keys.
std::optional<std::uint16_t> virtualKeyCode(std::uint16_t evdevCode);

// System-defined key type of an evdev media or system key; none otherwise.
std::optional<std::int64_t> mediaKeyType(std::uint16_t evdevCode);

// The evdev key that stands for a virtual key code (the first one, where
// several share it); none for codes no key has.
std::optional<std::uint16_t> evdevCode(std::uint16_t virtualKeyCode);

// The key code given to an evdev key the recorder does not name: outside
// the recorder's tables, so pressing it spoils the gesture, and distinct
// per evdev key, so its release still matches its press.
constexpr std::uint16_t unnamedKeyCode(std::uint16_t evdevCode) {
  return static_cast<std::uint16_t>(0x8000 | evdevCode);
}

// One key transition as a Linux display server reports it.
struct EvdevKeyInput {
  std::uint16_t code = 0;  // evdev key code
  bool press = false;      // false: release
  // The Caps Lock state the server reports with the event. X11 and
  // Wayland both report the state from before the event.
  bool capsLock = false;
  // Device-independent modifier bits the server reports with the event
  // (before it). They stand in for modifier keys that went down before
  // this translator saw them.
  std::uint64_t modifiers = 0;
};

// Turns evdev key transitions into the event records the shortcut recorder
// reads: modifier keys become flags changes carrying the state after the
// event with the side bits of each key, Caps Lock a flags change of code 57
// with the lock bit it leaves, media keys system-defined events, and a
// press of a key already down an auto-repeat.
class EvdevKeyTranslator {
 public:
  KeyEvent translate(const EvdevKeyInput& input);
  // The modifier state now, with the side bits of the modifier keys seen
  // down, given the state the server reports.
  std::uint64_t currentFlags(std::uint64_t reportedModifiers, bool capsLock) const;
  // Forgets the keys seen down. Releases that happen while the window is
  // not focused never arrive, so capture resets the translator together
  // with the recorder whenever it stops.
  void reset() { *this = EvdevKeyTranslator(); }

 private:
  std::uint64_t flags(const EvdevKeyInput& input, std::uint64_t changingFamily) const;

  static constexpr std::size_t codeCount = 0x300;
  std::bitset<codeCount> down_;
  // The lock state the last Caps Lock press left, which its release and
  // repeats repeat so that only a press toggles.
  std::optional<bool> capsLock_;
};

}  // namespace velto::platform
