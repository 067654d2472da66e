#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "live/chord_keys.h"
#include "platform/virtual_keyboard.h"

namespace velto::live {

// Every key the runtime holds down on its virtual keyboard, and who holds
// it: a control's press, a pass-through key, a running program. A key two
// holders share (a chord's Ctrl while the keyboard's own Ctrl passes
// through) goes down with the first and up with the last, so one letting
// go never lifts the key from under the other, and whatever ends the
// holders (a release, unplug, live off) leaves no key down.
class HeldKeys {
 public:
  using Owner = std::uint64_t;
  static constexpr std::size_t codeCount = 0x300;  // the kernel's key codes

  // Null while there is no virtual keyboard: keys are still tracked, so
  // releases match presses, and nothing is written.
  void setOutput(platform::VirtualKeyboard* output) { output_ = output; }

  Owner newOwner() { return ++lastOwner_; }

  // Codes past the kernel's last key are ignored: no device takes them.
  void press(Owner owner, std::uint16_t code);
  void release(Owner owner, std::uint16_t code);
  // What the owner holds, last pressed first, then one sync.
  void releaseOwner(Owner owner);
  // Everything, last pressed first, then one sync.
  void releaseAll();
  // Ends a report; nothing when nothing was written since the last one.
  void sync();

  bool holds(Owner owner) const;
  bool empty() const { return held_.empty(); }
  bool down(std::uint16_t code) const { return code < codeCount && counts_[code] > 0; }
  // A write failed since the output was set: the device is gone.
  bool writeFailed() const { return writeFailed_; }
  void clearWriteFailed() { writeFailed_ = false; }

 private:
  void emit(std::uint16_t code, bool down);
  void drop(std::size_t index);

  platform::VirtualKeyboard* output_ = nullptr;
  std::vector<std::pair<Owner, std::uint16_t>> held_;  // in press order; a handful at a time
  std::array<std::uint16_t, codeCount> counts_{};
  Owner lastOwner_ = 0;
  bool unsynced_ = false;
  bool writeFailed_ = false;
};

// A chord held: its modifiers down, a sync, its key down, a sync. Released
// by releaseOwner, which lifts the key and then the modifiers in reverse.
void pressChord(HeldKeys& keys, HeldKeys::Owner owner, const ChordKeys& chord);

// A chord pressed and let go at once, the way a program's key and a typed
// character go out: modifiers, key, key up, modifiers up in reverse, with a
// sync after the modifiers, the key's press, and the end.
void tapChord(HeldKeys& keys, HeldKeys::Owner owner, const std::vector<std::uint16_t>& modifiers,
              std::uint16_t key);

}  // namespace velto::live
