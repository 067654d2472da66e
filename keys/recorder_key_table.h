#pragma once

#include <cstdint>
#include <optional>

// The shortcut recorder names keys by virtual key code and media keys by
// their system-defined key type; Linux names both by input event code.
// This is the one table between the two, read by the Linux key translator
// (Linux keys into the recorder) and the live runtime (recorded chords out
// to a virtual keyboard).
namespace velto::keys {

// Virtual key code of a Linux key, for every key the recorder names; none
// for keys it does not name and for media keys.
std::optional<std::uint16_t> virtualKeyOfLinux(std::uint16_t linuxCode);

// System-defined key type of a Linux media or system key; none otherwise.
std::optional<std::int64_t> mediaTypeOfLinux(std::uint16_t linuxCode);

// The Linux key that stands for a virtual key code (the first one, where
// several share it); none for codes no key has.
std::optional<std::uint16_t> linuxCodeOfVirtualKey(std::uint16_t virtualKeyCode);

// The Linux key that stands for a system-defined key type; none for types
// no Linux key sends.
std::optional<std::uint16_t> linuxCodeOfMediaType(std::int64_t keyType);

}  // namespace velto::keys
