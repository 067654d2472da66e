/*
 * Turns evdev key transitions into recorder events. translate first records the key in down_, then
 * picks one of four shapes: Caps Lock, other modifier, media key or ordinary key. Each shape takes
 * its modifier bits from flags, which merges what the server reports with the modifier keys seen
 * down. The free functions only look codes up in the recorder's key table.
 */
#include "platform/linux/evdev_key_translator.h"

#include <linux/input-event-codes.h>

#include "keys/recorder_key_table.h"

namespace velto::platform {
namespace {

// A modifier key: its side bit and its family's device-independent bit.
struct SideKey {
  std::uint16_t evdev;
  std::uint64_t side;
  std::uint64_t family;
};

// The last two keys have no side bit, so only their family bit shows in the flags.
constexpr SideKey sideKeys[] = {
    {KEY_LEFTCTRL, 0x1, modifier_flag::control},    {KEY_RIGHTCTRL, 0x2000, modifier_flag::control},
    {KEY_LEFTALT, 0x20, modifier_flag::option},     {KEY_RIGHTALT, 0x40, modifier_flag::option},
    {KEY_LEFTSHIFT, 0x2, modifier_flag::shift},     {KEY_RIGHTSHIFT, 0x4, modifier_flag::shift},
    {KEY_LEFTMETA, 0x8, modifier_flag::command},    {KEY_RIGHTMETA, 0x10, modifier_flag::command},
    {KEY_FN, 0, modifier_flag::function},           {KEY_KBD_LAYOUT_NEXT, 0, modifier_flag::function},
};

// The function family is left out, so its flag comes from keys seen down and not from the server.
constexpr std::uint64_t reportedFamilies =
    modifier_flag::shift | modifier_flag::control | modifier_flag::option | modifier_flag::command;

const SideKey* sideKeyFor(std::uint16_t code) {
  for (const SideKey& key : sideKeys) {
    if (key.evdev == code) return &key;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint16_t> virtualKeyCode(std::uint16_t evdevCode) { return keys::virtualKeyOfLinux(evdevCode); }

std::optional<std::int64_t> mediaKeyType(std::uint16_t evdevCode) { return keys::mediaTypeOfLinux(evdevCode); }

std::optional<std::uint16_t> evdevCode(std::uint16_t virtualKeyCode) {
  return keys::linuxCodeOfVirtualKey(virtualKeyCode);
}

std::uint64_t EvdevKeyTranslator::currentFlags(std::uint64_t reportedModifiers, bool capsLock) const {
  return flags({.modifiers = reportedModifiers}, 0) | (capsLock ? modifier_flag::capsLock : 0);
}

// With both Shift keys down, releasing the left one drops 0x2, but the right one still contributes
// 0x4 and the shift family bit.
std::uint64_t EvdevKeyTranslator::flags(const EvdevKeyInput& input, std::uint64_t changingFamily) const {
  // The family of a modifier key that moves now comes from the keys seen
  // alone, since the reported bits still hold the state before the event.
  std::uint64_t result = input.modifiers & reportedFamilies & ~changingFamily;
  for (const SideKey& key : sideKeys) {
    if (down_[key.evdev]) result |= key.side | key.family;
  }
  return result;
}

KeyEvent EvdevKeyTranslator::translate(const EvdevKeyInput& input) {
  // Slot 0 stands for codes beyond the bitset; it is never marked down, so such keys never count
  // as repeats.
  const std::size_t slot = input.code < codeCount ? input.code : 0;
  const bool repeat = input.press && slot != 0 && down_[slot];
  // Must come after repeat is worked out and before flags runs, which reads down_ as the state
  // after this event.
  if (slot != 0) down_[slot] = input.press;

  KeyEvent event;
  if (input.code == KEY_CAPSLOCK) {
    // Only a press toggles; its release and repeats keep what it left.
    if (input.press && !repeat) capsLock_ = !input.capsLock;
    // A release whose press was not seen falls back to the state the server reports.
    const bool locked = capsLock_.value_or(input.capsLock);
    event.type = KeyEvent::flagsChanged;
    event.keyCode = 57;
    event.modifierFlags = flags(input, 0) | (locked ? modifier_flag::capsLock : 0);
    return event;
  }

  const std::uint64_t lock = input.capsLock ? modifier_flag::capsLock : 0;
  if (const SideKey* key = sideKeyFor(input.code)) {
    event.type = KeyEvent::flagsChanged;
    event.keyCode = *virtualKeyCode(input.code);
    event.modifierFlags = flags(input, key->family) | lock;
    return event;
  }

  event.modifierFlags = flags(input, 0) | lock;
  if (auto type = mediaKeyType(input.code)) {
    event.type = KeyEvent::systemDefined;
    event.subtype = KeyEvent::auxControlButton;
    // The type sits from bit 16 up, the press or release state from bit 8, and the repeat mark in
    // bit 0.
    event.data1 = *type << 16 | (input.press ? KeyEvent::mediaKeyDown : KeyEvent::mediaKeyUp) << 8 | (repeat ? 1 : 0);
    return event;
  }
  event.type = input.press ? KeyEvent::keyDown : KeyEvent::keyUp;
  event.keyCode = virtualKeyCode(input.code).value_or(unnamedKeyCode(input.code));
  event.isARepeat = repeat;
  return event;
}

}  // namespace velto::platform
