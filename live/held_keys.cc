/*
 * Counts holders per key, so the virtual keyboard sees only the first press and the last release.
 * Presses append to held_ and raise counts_, and drop undoes both together. Emitted changes set
 * unsynced_, which the next sync turns into one report end.
 */
#include "live/held_keys.h"

#include <algorithm>

namespace velto::live {

void HeldKeys::emit(std::uint16_t code, bool down) {
  unsynced_ = true;
  if (output_ && !output_->key(code, down)) writeFailed_ = true;
}

// An owner that presses a code twice holds it twice and needs two releases.
void HeldKeys::press(Owner owner, std::uint16_t code) {
  if (code >= codeCount) return;
  held_.emplace_back(owner, code);
  if (counts_[code]++ == 0) emit(code, true);
}

void HeldKeys::drop(std::size_t index) {
  // Copied first, as the erase below removes the entry it comes from.
  const std::uint16_t code = held_[index].second;
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  if (--counts_[code] == 0) emit(code, false);
}

void HeldKeys::release(Owner owner, std::uint16_t code) {
  for (std::size_t i = held_.size(); i-- > 0;) {
    if (held_[i] == std::pair{owner, code}) return drop(i);
  }
}

void HeldKeys::releaseOwner(Owner owner) {
  // Going backwards, an erase shifts only entries already visited.
  for (std::size_t i = held_.size(); i-- > 0;) {
    if (held_[i].first == owner) drop(i);
  }
  sync();
}

void HeldKeys::releaseAll() {
  while (!held_.empty()) drop(held_.size() - 1);
  sync();
}

void HeldKeys::sync() {
  if (!unsynced_) return;
  // Cleared before the write, so a failed sync is kept in writeFailed_ and not repeated.
  unsynced_ = false;
  if (output_ && !output_->sync()) writeFailed_ = true;
}

bool HeldKeys::holds(Owner owner) const {
  return std::any_of(held_.begin(), held_.end(), [owner](const auto& held) { return held.first == owner; });
}

void pressChord(HeldKeys& keys, HeldKeys::Owner owner, const ChordKeys& chord) {
  for (std::uint16_t modifier : chord.modifiers) keys.press(owner, modifier);
  keys.sync();
  if (chord.key) keys.press(owner, *chord.key);
  keys.sync();
}

void tapChord(HeldKeys& keys, HeldKeys::Owner owner, const std::vector<std::uint16_t>& modifiers,
              std::uint16_t key) {
  for (std::uint16_t modifier : modifiers) keys.press(owner, modifier);
  keys.sync();
  keys.press(owner, key);
  keys.sync();
  keys.releaseOwner(owner);
}

}  // namespace velto::live
