#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "desktop/capture/small_set.h"
#include "platform/key_event.h"

namespace velto::capture {

// One modifier key: its virtual key code, its side-specific name, the family
// name chords use as a prefix, the family's device-independent flag and the
// device-dependent bit of this physical key (0 when none is reported).
struct Modifier {
  std::uint16_t code;
  std::string_view name;
  std::string_view prefix;
  std::uint64_t flag;
  std::uint64_t sideMask;
};

// The order matters: it breaks ties in every lookup and orders names within
// a family.
inline constexpr std::array<Modifier, 9> modifiers{{
    {59, "LeftCtrl", "Ctrl", 0x40000, 0x1},
    {62, "RightCtrl", "Ctrl", 0x40000, 0x2000},
    {58, "LeftAlt", "Alt", 0x80000, 0x20},
    {61, "RightAlt", "Alt", 0x80000, 0x40},
    {56, "LeftShift", "Shift", 0x20000, 0x2},
    {60, "RightShift", "Shift", 0x20000, 0x4},
    {55, "LeftMeta", "Primary", 0x100000, 0x8},
    {54, "RightMeta", "Primary", 0x100000, 0x10},
    {63, "Fn", "Fn", 0x800000, 0},
}};

inline constexpr const Modifier& fnModifier = modifiers[8];

// Name of an ordinary key by virtual key code; empty when the key has none.
// Caps Lock (57) and the modifier codes are handled apart and have no entry.
std::string_view keyName(std::uint16_t code);

// Name of a media or system key by its system-defined key type; empty when
// the type has none.
std::string_view mediaName(std::int64_t keyType);

// Keys whose chords take Fn from the Function bit of the event even when no
// Fn key was seen going down.
bool infersFn(std::string_view name);

// Keys that never carry an Fn prefix: on many keyboards they are reached
// through Fn, so Fn is part of the key rather than a modifier of it.
bool isFunctional(std::string_view name);

// The recorder's answer to one event.
class Delivery {
 public:
  enum class Kind { chord, pass, swallow, fnArmed, unsupported };

  static Delivery chord(std::string text) { return Delivery(Kind::chord, std::move(text)); }
  static Delivery pass() { return Delivery(Kind::pass); }
  static Delivery swallow() { return Delivery(Kind::swallow); }
  static Delivery fnArmed() { return Delivery(Kind::fnArmed); }
  static Delivery unsupported() { return Delivery(Kind::unsupported); }

  Kind kind() const { return kind_; }
  // The chord text; empty for every other kind.
  const std::string& text() const { return text_; }

  friend bool operator==(const Delivery& a, const Delivery& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::chord || a.text_ == b.text_);
  }
  friend std::ostream& operator<<(std::ostream& out, const Delivery& delivery);

 private:
  explicit Delivery(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// Turns a stream of native key events, and edges of the physical Globe key,
// into named chords such as "Ctrl+K", "Fn+LeftCtrl" or "MediaPlayPause".
// A value type without I/O: the capture session owns one and resets it to
// ShortcutRecording() whenever capture stops.
class ShortcutRecording {
 public:
  Delivery accept(const platform::KeyEvent& event);

  // An edge of the physical Globe key; flags is the current combined
  // modifier state of the system, laid out like KeyEvent::modifierFlags.
  Delivery physicalGlobe(bool down, std::uint64_t flags);

  // The Fn/Globe key alone is down and will become "Fn" when released.
  bool awaitingGlobeAlone() const;

  // Modifier keys currently down (key code 63 also for the physical Globe).
  const SmallSet<std::uint16_t>& held() const { return held_; }
  // Ordinary keys currently down: key codes, media keys as 0x10000 + type.
  const SmallSet<std::int64_t>& pressed() const { return pressed_; }
  // What a modifier-only gesture yields once every key is up.
  const std::optional<std::string>& modifierChord() const { return modifierChord_; }
  // The gesture is spoiled until every key is up.
  bool discarded() const { return discarded_; }
  // Caps Lock state of the last Caps Lock flags change.
  std::optional<bool> capsLatch() const { return capsLatch_; }

 private:
  // At most two members for each of four families, plus Fn.
  struct Parts {
    std::array<std::string_view, 9> items{};
    std::size_t size = 0;
    void push(std::string_view part) { items[size++] = part; }
  };

  Delivery mediaKey(const platform::KeyEvent& event);
  Delivery capsLock(std::uint64_t flags);
  Delivery ordinaryKey(const platform::KeyEvent& event);
  Delivery modifier(const Modifier& m, std::uint32_t type, std::uint64_t flags);
  bool isPress(const Modifier& m, std::uint32_t type, std::uint64_t flags) const;
  Parts prefixes(std::uint64_t flags, const Modifier* excluding, bool functional, bool inferFn) const;
  Delivery chordOf(std::uint64_t flags, bool functional, bool inferFn, std::string_view name) const;
  // Ends the gesture's spoiling once nothing is down any more.
  void settleIfIdle();

  SmallSet<std::uint16_t> held_;
  SmallSet<std::int64_t> pressed_;
  std::optional<std::string> modifierChord_;
  bool discarded_ = false;
  std::optional<bool> capsLatch_;
};

}  // namespace velto::capture
