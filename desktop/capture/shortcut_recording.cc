/*
 * Turns native key events into chord names by tracking which keys are down. accept() sorts events
 * by type and key code into handlers, and physicalGlobe() feeds the modifier handler directly.
 * Ordinary, media and Caps Lock presses normally answer with a chord at once, built from the
 * modifiers held or flagged, while a modifier-only chord waits in modifierChord_ until the last
 * modifier goes up. Conflicting presses, such as a second ordinary key, set discarded_, which
 * lasts until held_ and pressed_ are both empty.
 */
#include "desktop/capture/shortcut_recording.h"

#include <utility>

namespace velto::capture {
namespace {

using platform::KeyEvent;

struct Named {
  std::uint16_t code;
  std::string_view name;
};

// Virtual key codes of the ordinary keys. Some names differ from the key
// caps on purpose: 36 (Return) is "Enter", 50 (grave accent) "Backtick",
// 51 (delete left) "Backspace", 117 (forward delete) "Delete".
constexpr Named keyNames[] = {
    {0, "A"},
    {1, "S"},
    {2, "D"},
    {3, "F"},
    {4, "H"},
    {5, "G"},
    {6, "Z"},
    {7, "X"},
    {8, "C"},
    {9, "V"},
    {10, "IntlBackslash"},
    {11, "B"},
    {12, "Q"},
    {13, "W"},
    {14, "E"},
    {15, "R"},
    {16, "Y"},
    {17, "T"},
    {18, "1"},
    {19, "2"},
    {20, "3"},
    {21, "4"},
    {22, "6"},
    {23, "5"},
    {24, "="},
    {25, "9"},
    {26, "7"},
    {27, "-"},
    {28, "8"},
    {29, "0"},
    {30, "]"},
    {31, "O"},
    {32, "U"},
    {33, "["},
    {34, "I"},
    {35, "P"},
    {36, "Enter"},
    {37, "L"},
    {38, "J"},
    {39, "'"},
    {40, "K"},
    {41, ";"},
    {42, "\\"},
    {43, ","},
    {44, "/"},
    {45, "N"},
    {46, "M"},
    {47, "."},
    {48, "Tab"},
    {49, "Space"},
    {50, "Backtick"},
    {51, "Backspace"},
    {53, "Esc"},
    {64, "F17"},
    {65, "NumpadDecimal"},
    {67, "NumpadMultiply"},
    {69, "NumpadAdd"},
    {71, "NumpadClear"},
    {72, "VolumeUp"},
    {73, "VolumeDown"},
    {74, "VolumeMute"},
    {75, "NumpadDivide"},
    {76, "NumpadEnter"},
    {78, "NumpadSubtract"},
    {79, "F18"},
    {80, "F19"},
    {81, "NumpadEqual"},
    {82, "Numpad0"},
    {83, "Numpad1"},
    {84, "Numpad2"},
    {85, "Numpad3"},
    {86, "Numpad4"},
    {87, "Numpad5"},
    {88, "Numpad6"},
    {89, "Numpad7"},
    {90, "F20"},
    {91, "Numpad8"},
    {92, "Numpad9"},
    {93, "IntlYen"},
    {94, "IntlRo"},
    {95, "NumpadComma"},
    {96, "F5"},
    {97, "F6"},
    {98, "F7"},
    {99, "F3"},
    {100, "F8"},
    {101, "F9"},
    {102, "Lang2"},
    {103, "F11"},
    {104, "Lang1"},
    {105, "F13"},
    {106, "F16"},
    {107, "F14"},
    {109, "F10"},
    {110, "ContextMenu"},
    {111, "F12"},
    {113, "F15"},
    {114, "Help"},
    {115, "Home"},
    {116, "PageUp"},
    {117, "Delete"},
    {118, "F4"},
    {119, "End"},
    {120, "F2"},
    {121, "PageDown"},
    {122, "F1"},
    {123, "Left"},
    {124, "Right"},
    {125, "Down"},
    {126, "Up"},
    {129, "Spotlight"},
    {131, "Launchpad"},
    {160, "MissionControl"},
    {176, "Dictation"},
    {178, "DoNotDisturb"},
};

// Media and system keys by the key type of their system-defined events
// (types 6 and 24 have no name).
constexpr Named mediaNames[] = {
    {0, "VolumeUp"},
    {1, "VolumeDown"},
    {2, "BrightnessUp"},
    {3, "BrightnessDown"},
    {4, "CapsLock"},
    {5, "Help"},
    {7, "VolumeMute"},
    {8, "Up"},
    {9, "Down"},
    {10, "NumLock"},
    {11, "ContrastUp"},
    {12, "ContrastDown"},
    {13, "LaunchPanel"},
    {14, "Eject"},
    {15, "DisplayMirror"},
    {16, "MediaPlayPause"},
    {17, "MediaNext"},
    {18, "MediaPrevious"},
    {19, "MediaFastForward"},
    {20, "MediaRewind"},
    {21, "KeyboardBrightnessUp"},
    {22, "KeyboardBrightnessDown"},
    {23, "KeyboardBrightnessToggle"},
    {25, "ContextMenu"},
};

// Direct lookup tables, indexed by code, built once from the lists above.
template <std::size_t size, std::size_t count>
constexpr std::array<std::string_view, size> indexByCode(const Named (&named)[count]) {
  // Codes without an entry keep an empty view, which callers read as no name. A code at or past
  // size would index outside the array, which constant evaluation rejects, so adding a higher code
  // means raising size too.
  std::array<std::string_view, size> table{};
  for (const Named& entry : named) table[entry.code] = entry.name;
  return table;
}

constexpr auto keyTable = indexByCode<179>(keyNames);
constexpr auto mediaTable = indexByCode<26>(mediaNames);

// The prefix families in chord order, each a run of rows of the modifier
// table.
struct Family {
  std::string_view prefix;
  std::uint64_t flag;
  std::size_t first;
  std::size_t count;
};

constexpr Family families[] = {
    {"Ctrl", 0x40000, 0, 2}, {"Alt", 0x80000, 2, 2}, {"Shift", 0x20000, 4, 2}, {"Primary", 0x100000, 6, 2},
    {"Fn", 0x800000, 8, 1},
};

// The families repeat prefixes and flags that the modifier table already holds, so this walks each
// run of rows and compares them. Shift, for instance, claims rows 4 and 5. Moving a modifier into
// another family's rows without updating the families stops the build.
constexpr bool familiesMatchTheTable() {
  for (const Family& family : families) {
    for (std::size_t row = family.first; row < family.first + family.count; ++row) {
      if (modifiers[row].prefix != family.prefix || modifiers[row].flag != family.flag) return false;
    }
  }
  return true;
}
static_assert(familiesMatchTheTable());

constexpr std::uint16_t capsLockCode = 57;
// Without its own check this code would reach ordinaryKey(), where it has no name and would spoil
// the gesture.
constexpr std::uint16_t neverAKey = 127;
// Lifts media key types above the 16-bit key codes, so both fit in pressed_ without clashing: type
// 16 becomes 0x10010, while key code 16 stays 16.
constexpr std::int64_t mediaBase = 0x10000;

bool isDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const Modifier* modifierFor(std::uint16_t code) {
  for (const Modifier& m : modifiers) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

std::uint64_t familyMask(std::uint64_t flag) {
  std::uint64_t mask = 0;
  for (const Modifier& m : modifiers) {
    if (m.flag == flag) mask |= m.sideMask;
  }
  return mask;
}

std::string join(const std::string_view* parts, std::size_t count, std::string_view last) {
  std::size_t length = last.size();
  for (std::size_t i = 0; i < count; ++i) length += parts[i].size() + 1;
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < count; ++i) {
    text += parts[i];
    text += '+';
  }
  text += last;
  return text;
}

}  // namespace

std::string_view keyName(std::uint16_t code) { return code < keyTable.size() ? keyTable[code] : std::string_view{}; }

std::string_view mediaName(std::int64_t keyType) {
  return keyType >= 0 && keyType < static_cast<std::int64_t>(mediaTable.size()) ? mediaTable[keyType]
                                                                                 : std::string_view{};
}

bool infersFn(std::string_view name) {
  return name.size() == 1 || name == "Backtick" || name == "Space" || name == "Tab" || name == "Enter";
}

bool isFunctional(std::string_view name) {
  static constexpr std::string_view functional[] = {
      "Home",       "End",        "PageUp",    "PageDown",       "Delete",    "VolumeUp",     "VolumeDown",
      "VolumeMute", "Spotlight", "Dictation", "MissionControl", "Launchpad", "DoNotDisturb",
  };
  for (std::string_view entry : functional) {
    if (name == entry) return true;
  }
  return name.size() > 1 && name[0] == 'F' && isDecimal(name.substr(1));
}

std::ostream& operator<<(std::ostream& out, const Delivery& delivery) {
  switch (delivery.kind()) {
    case Delivery::Kind::chord:
      return out << "chord(\"" << delivery.text() << "\")";
    case Delivery::Kind::pass:
      return out << "pass";
    case Delivery::Kind::swallow:
      return out << "swallow";
    case Delivery::Kind::fnArmed:
      return out << "fnArmed";
    case Delivery::Kind::unsupported:
      return out << "unsupported";
  }
  return out;
}

Delivery ShortcutRecording::accept(const KeyEvent& event) {
  if (event.type == KeyEvent::systemDefined) return mediaKey(event);
  if (event.type != KeyEvent::keyDown && event.type != KeyEvent::keyUp && event.type != KeyEvent::flagsChanged) {
    return Delivery::pass();
  }
  // Modifier codes are taken out first, whichever of the three types the event has, so a key down
  // with code 59 is still a modifier press. Caps Lock branches off only on a flags change; its key
  // down and up go on to ordinaryKey().
  if (const Modifier* m = modifierFor(event.keyCode)) return modifier(*m, event.type, event.modifierFlags);
  if (event.keyCode == capsLockCode && event.type == KeyEvent::flagsChanged) return capsLock(event.modifierFlags);
  if (event.type == KeyEvent::flagsChanged || event.keyCode == neverAKey) return Delivery::pass();
  return ordinaryKey(event);
}

Delivery ShortcutRecording::physicalGlobe(bool down, std::uint64_t flags) {
  // Uses the same held_ entry as key code 63. If both sources report one press, the second finds
  // it already held and is swallowed, and the second release finds it gone and passes.
  return modifier(fnModifier, down ? KeyEvent::keyDown : KeyEvent::keyUp, flags);
}

bool ShortcutRecording::awaitingGlobeAlone() const {
  // Pressing an ordinary key clears modifierChord_, so Fn still held after Fn+K does not count as
  // alone.
  return held_.size() == 1 && held_.contains(fnModifier.code) && pressed_.empty() && modifierChord_ == "Fn" &&
         !discarded_;
}

Delivery ShortcutRecording::mediaKey(const KeyEvent& event) {
  if (event.subtype != KeyEvent::auxControlButton) return Delivery::pass();
  // data1 packs the key type in bits 16 to 31, the state in bits 8 to 15 and the repeat mark in
  // bit 0: 0x100A00 is type 16 in state 0x0A, no repeat.
  const std::int64_t keyType = (event.data1 >> 16) & 0xFFFF;
  const std::int64_t state = (event.data1 >> 8) & 0xFF;
  const std::string_view name = mediaName(keyType);
  if (name.empty()) return Delivery::pass();
  if (state != KeyEvent::mediaKeyDown && state != KeyEvent::mediaKeyUp) return Delivery::pass();
  const std::int64_t value = keyType + mediaBase;

  if (state == KeyEvent::mediaKeyUp) {
    if (!pressed_.erase(value)) return Delivery::pass();
    settleIfIdle();
    return Delivery::swallow();
  }
  if (event.data1 & 1) return Delivery::swallow();
  if (!pressed_.insert(value)) return Delivery::swallow();
  modifierChord_.reset();
  // The key stays in pressed_ even when it spoils the gesture, so that its own release is
  // swallowed and the spoiling lasts at least until it is up.
  if (pressed_.size() > 1 || discarded_) {
    discarded_ = true;
    return Delivery::unsupported();
  }
  return chordOf(event.modifierFlags, true, infersFn(name), name);
}

Delivery ShortcutRecording::capsLock(std::uint64_t flags) {
  const bool locked = (flags & platform::modifier_flag::capsLock) != 0;
  // An empty latch equals neither true nor false, so the first change after a reset goes on even
  // when Caps Lock is off.
  if (capsLatch_ == locked) return Delivery::swallow();
  capsLatch_ = locked;
  modifierChord_.reset();
  if (!pressed_.empty()) {
    discarded_ = true;
    return Delivery::unsupported();
  }
  return chordOf(flags, false, false, "CapsLock");
}

Delivery ShortcutRecording::ordinaryKey(const KeyEvent& event) {
  const std::string_view name = event.keyCode == capsLockCode ? std::string_view("CapsLock") : keyName(event.keyCode);
  if (event.type == KeyEvent::keyUp) {
    if (!pressed_.erase(event.keyCode)) return Delivery::pass();
    settleIfIdle();
    return Delivery::swallow();
  }
  if (event.isARepeat) return Delivery::swallow();
  if (!pressed_.insert(event.keyCode)) return Delivery::swallow();
  // Once an ordinary key is involved, releasing the modifiers must not yield a chord of their own:
  // Ctrl+K is not followed by a further chord for Ctrl.
  modifierChord_.reset();
  if (pressed_.size() > 1 || discarded_ || name.empty()) {
    discarded_ = true;
    return Delivery::unsupported();
  }
  return chordOf(event.modifierFlags, isFunctional(name), infersFn(name), name);
}

// With flags 0x20004 a change of LeftShift is a release: a Shift side bit is present but 0x2 is
// not, though RightShift still keeps the family flag 0x20000 set.
bool ShortcutRecording::isPress(const Modifier& m, std::uint32_t type, std::uint64_t flags) const {
  if (type == KeyEvent::keyDown) return true;
  if (type == KeyEvent::keyUp) return false;
  // A flags change says only what the modifier word now holds. The side
  // bits tell which physical key moved; without them, a key already down
  // while its twin is down too can only be going up.
  if (flags & familyMask(m.flag)) return (flags & m.sideMask) != 0;
  if (m.sideMask != 0 && held_.contains(m.code)) {
    for (const Modifier& other : modifiers) {
      if (other.flag == m.flag && other.code != m.code && held_.contains(other.code)) return false;
    }
  }
  return (flags & m.flag) != 0;
}

Delivery ShortcutRecording::modifier(const Modifier& m, std::uint32_t type, std::uint64_t flags) {
  if (!isPress(m, type, flags)) {
    if (!held_.erase(m.code)) return Delivery::pass();
    // The chord waits for the last key, so letting go of Shift while Ctrl is still down reports
    // nothing yet.
    if (!held_.empty() || !pressed_.empty()) return Delivery::swallow();
    // Both are cleared whatever the outcome, so the next gesture starts fresh. The chord is
    // already empty if an ordinary key was pressed and no modifier has gone down since.
    std::optional<std::string> chord = std::exchange(modifierChord_, std::nullopt);
    const bool spoiled = std::exchange(discarded_, false);
    if (!spoiled && chord) return Delivery::chord(std::move(*chord));
    return Delivery::swallow();
  }

  if (!held_.insert(m.code)) return Delivery::swallow();
  if (!pressed_.empty()) {
    modifierChord_.reset();
    discarded_ = true;
    return Delivery::unsupported();
  }
  if (discarded_) return Delivery::swallow();

  Parts parts = prefixes(flags, &m, false, false);
  std::string_view key = m.name;
  if (m.name == "Fn" && parts.size > 0) {
    // Fn stays in prefix position; the last other modifier becomes the
    // chord's key, by its side name when the prefix was a family name.
    key = parts.items[--parts.size];
    // After Ctrl and Shift, pressing Fn finds the parts Ctrl and Shift. Shift is taken off and
    // matches the LeftShift row first, Fn is added, and the result is Ctrl+Fn+LeftShift. A side
    // name such as RightCtrl matches no prefix and stays as it is.
    for (const Modifier& row : modifiers) {
      if (row.prefix == key) {
        key = row.name;
        break;
      }
    }
    parts.push("Fn");
  }
  // Each further press rebuilds the chord, while releases leave it alone, so it describes the
  // modifiers down at the last press.
  modifierChord_ = join(parts.items.data(), parts.size, key);
  return *modifierChord_ == "Fn" ? Delivery::fnArmed() : Delivery::swallow();
}

// Collects the prefixes in family order. A modifier counts as down if held_ has it or its side bit
// is set, so a key whose press was never seen can still be named.
ShortcutRecording::Parts ShortcutRecording::prefixes(std::uint64_t flags, const Modifier* excluding, bool functional,
                                                     bool inferFn) const {
  Parts parts;
  for (const Family& family : families) {
    const Modifier* active[2] = {};
    std::size_t count = 0;
    for (std::size_t row = family.first; row < family.first + family.count; ++row) {
      const Modifier& m = modifiers[row];
      if (excluding && m.code == excluding->code) continue;
      if (held_.contains(m.code) || (flags & m.sideMask) != 0) active[count++] = &m;
    }

    // The twin of the key just pressed is named by side, as a family name beside it would be
    // ambiguous: RightShift after LeftShift gives LeftShift+RightShift.
    if (excluding && excluding->prefix == family.prefix) {
      for (std::size_t i = 0; i < count; ++i) parts.push(active[i]->name);
      continue;
    }
    if (family.flag == platform::modifier_flag::function) {
      if (functional) continue;
      // Without a held Fn key, the Function bit counts only for names that infer Fn, so K becomes
      // Fn+K but Left stays Left.
      if (count == 0 && !(inferFn && (flags & platform::modifier_flag::function))) continue;
      parts.push(family.prefix);
      continue;
    }
    if ((flags & family.flag) == 0 && count == 0) continue;
    // Both down gives both side names, and a lone right key its own name. A lone left key, or a
    // family flag with no known side, gives the family name.
    if (count == 2) {
      parts.push(active[0]->name);
      parts.push(active[1]->name);
    } else if (count == 1 && active[0]->name.starts_with("Right")) {
      parts.push(active[0]->name);
    } else {
      parts.push(family.prefix);
    }
  }
  return parts;
}

Delivery ShortcutRecording::chordOf(std::uint64_t flags, bool functional, bool inferFn, std::string_view name) const {
  const Parts parts = prefixes(flags, nullptr, functional, inferFn);
  return Delivery::chord(join(parts.items.data(), parts.size, name));
}

void ShortcutRecording::settleIfIdle() {
  if (pressed_.empty() && held_.empty()) discarded_ = false;
}

}  // namespace velto::capture
