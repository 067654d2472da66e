#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velto::live {

// A chord as the Linux keys that send it: the modifiers in the chord's own
// order, then the key. A family name (Ctrl, Alt, Shift, Primary) is its left
// key, a side name that side, Primary the Super (Meta) key. Fn has no key a
// host sees, so it adds nothing; "Fn" alone leaves no key at all.
struct ChordKeys {
  std::vector<std::uint16_t> modifiers;
  std::optional<std::uint16_t> key;

  friend bool operator==(const ChordKeys&, const ChordKeys&) = default;
};

// None when the text is no chord the recorder can name, or when it names a
// key no Linux key sends (the recorder's Contrast keys, say).
std::optional<ChordKeys> chordKeys(std::string_view chord);

}  // namespace velto::live
