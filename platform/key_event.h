#pragma once

#include <cstdint>

namespace velto::platform {

// One native keyboard event as the shortcut recorder reads it. The field
// meanings follow the desktop event model the recorder's tables are written
// for: virtual key codes, a 64-bit modifier word whose low 16 bits carry the
// side of each modifier key, and system-defined events for media keys.
struct KeyEvent {
  // Event types the recorder looks at; every other type passes untouched.
  static constexpr std::uint32_t keyDown = 10;
  static constexpr std::uint32_t keyUp = 11;
  static constexpr std::uint32_t flagsChanged = 12;
  static constexpr std::uint32_t systemDefined = 14;
  // Subtype of a system-defined event that carries a media or system key.
  static constexpr std::int16_t auxControlButton = 8;
  // Key states in bits 8 to 15 of data1.
  static constexpr std::int64_t mediaKeyDown = 0x0A;
  static constexpr std::int64_t mediaKeyUp = 0x0B;

  std::uint32_t type = 0;
  std::int16_t subtype = 0;
  std::uint16_t keyCode = 0;
  std::uint64_t modifierFlags = 0;
  bool isARepeat = false;
  // System-defined events only: bits 16-31 key type, bits 8-15 key state,
  // bit 0 repeat.
  std::int64_t data1 = 0;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Device-independent modifier bits of KeyEvent::modifierFlags.
namespace modifier_flag {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;
}  // namespace modifier_flag

}  // namespace velto::platform
