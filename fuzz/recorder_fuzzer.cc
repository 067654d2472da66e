// Any sequence of key events and Globe edges into the shortcut recorder.
// Each input record is six bytes:
//   byte 0      what: 0 key down, 1 key up, 2 flags changed, 3 media key
//               (system defined, subtype 8), 4 Globe down, 5 Globe up,
//               6 key down marked as a repeat, 7 an event of type byte 1
//               (types the recorder ignores, or system defined of another
//               subtype); the high bit resets the recorder first
//   bytes 1-2   key code, little-endian (media key: byte 1 the key type,
//               byte 2 the key state, 0x0A down or 0x0B up)
//   bytes 3-5   modifier flags, bits 0 to 23, little-endian (media key: bit 0
//               of byte 3 is the repeat flag of data1)
// After every event the recorder's invariants must hold:
// - `held` holds only modifier key codes, `pressed` only key codes that are
//   not modifiers and media key types with a name, so both stay bounded;
// - `discarded` is false whenever nothing is down;
// - `awaitingGlobeAlone` says exactly what its definition says, and `fnArmed`
//   is only answered when it holds;
// - every chord, and the modifier chord waiting for release, is well formed:
//   prefixes in family order, each family either by its name or by its side
//   names in table order, joined by "+", and a known key name last;
// - a `pass` leaves the recorder exactly as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/capture/shortcut_recording.h"
#include "fuzz/support.h"

namespace {

using velto::fuzz::check;
using velto::capture::Delivery;
using velto::capture::modifiers;
using velto::capture::ShortcutRecording;
using velto::platform::KeyEvent;

const velto::capture::Modifier* modifierCode(std::int64_t code) {
  for (const auto& m : modifiers) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

// Position of a prefix family in chord order.
std::optional<int> familyOf(std::string_view prefix) {
  constexpr std::string_view order[] = {"Ctrl", "Alt", "Shift", "Primary", "Fn"};
  for (int i = 0; i < 5; ++i) {
    if (order[i] == prefix) return i;
  }
  return std::nullopt;
}

// What one prefix token stands for: its family and 0 for the family name,
// 1 + the row within the family for a side name.
std::optional<std::pair<int, int>> token(std::string_view part) {
  if (auto family = familyOf(part)) return std::make_pair(*family, 0);
  for (std::size_t row = 0; row < 8; ++row) {
    if (modifiers[row].name == part) return std::make_pair(*familyOf(modifiers[row].prefix), 1 + int(row % 2));
  }
  return std::nullopt;
}

bool knownKeyName(std::string_view name) {
  if (name == "CapsLock") return true;
  for (const auto& m : modifiers) {
    if (m.name == name) return true;
  }
  for (int code = 0; code < 256; ++code) {
    if (velto::capture::keyName(static_cast<std::uint16_t>(code)) == name) return true;
  }
  for (int type = 0; type < 32; ++type) {
    if (velto::capture::mediaName(type) == name) return true;
  }
  return false;
}

void checkChord(const std::string& text) {
  check(!text.empty());
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // No key name holds "+", so splitting on every "+" is exact.
  for (std::size_t plus; (plus = rest.find('+')) != std::string_view::npos; rest.remove_prefix(plus + 1))
    parts.push_back(rest.substr(0, plus));
  parts.push_back(rest);
  check(parts.size() <= 10);
  check(knownKeyName(parts.back()));
  std::pair<int, int> last{-1, 2};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto t = token(parts[i]);
    check(t.has_value());
    if (t->first == last.first) {
      // Within a family: two side names, left before right; never the
      // family name beside a side name.
      check(last.second == 1 && t->second == 2);
    } else {
      check(t->first > last.first);
    }
    last = *t;
  }
}

struct Snapshot {
  std::vector<std::uint16_t> held;
  std::vector<std::int64_t> pressed;
  std::optional<std::string> modifierChord;
  bool discarded;
  std::optional<bool> capsLatch;
  bool operator==(const Snapshot&) const = default;
};

template <typename T>
std::vector<T> sorted(const velto::capture::SmallSet<T>& set) {
  std::vector<T> members(set.begin(), set.end());
  std::sort(members.begin(), members.end());
  return members;
}

Snapshot snapshot(const ShortcutRecording& r) {
  return {sorted(r.held()), sorted(r.pressed()), r.modifierChord(), r.discarded(), r.capsLatch()};
}

void checkInvariants(const ShortcutRecording& r, const Snapshot& now) {
  for (std::uint16_t code : now.held) check(modifierCode(code) != nullptr);
  for (std::int64_t value : now.pressed) {
    check(value >= 0 && value < 0x10000 + 32);
    if (value >= 0x10000) {
      check(!velto::capture::mediaName(value - 0x10000).empty());
    } else {
      check(modifierCode(value) == nullptr && value != 127);
    }
  }
  check(r.held().size() <= modifiers.size());
  if (r.held().empty() && r.pressed().empty()) check(!r.discarded());
  const bool alone = r.held().size() == 1 && r.held().contains(63) && r.pressed().empty() &&
                     r.modifierChord() == "Fn" && !r.discarded();
  check(r.awaitingGlobeAlone() == alone);
  if (r.modifierChord()) checkChord(*r.modifierChord());
}

Delivery feed(ShortcutRecording& r, const std::uint8_t* record) {
  const std::uint8_t what = record[0] & 0x7F;
  const std::uint16_t code = static_cast<std::uint16_t>(record[1] | record[2] << 8);
  const std::uint64_t flags = record[3] | record[4] << 8 | static_cast<std::uint64_t>(record[5]) << 16;
  KeyEvent event;
  event.keyCode = code;
  event.modifierFlags = flags;
  switch (what % 8) {
    case 0: event.type = KeyEvent::keyDown; break;
    case 1: event.type = KeyEvent::keyUp; break;
    case 2: event.type = KeyEvent::flagsChanged; break;
    case 3:
      event.type = KeyEvent::systemDefined;
      event.subtype = KeyEvent::auxControlButton;
      event.data1 = static_cast<std::int64_t>(record[1]) << 16 | static_cast<std::int64_t>(record[2]) << 8 | (record[3] & 1);
      break;
    case 4: return r.physicalGlobe(true, flags);
    case 5: return r.physicalGlobe(false, flags);
    case 6:
      event.type = KeyEvent::keyDown;
      event.isARepeat = true;
      break;
    default:
      event.type = record[1];
      event.subtype = static_cast<std::int16_t>(record[2]);
      event.data1 = static_cast<std::int64_t>(flags);
      break;
  }
  return r.accept(event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ShortcutRecording recorder;
  for (std::size_t at = 0; at + 6 <= size; at += 6) {
    if (data[at] & 0x80) recorder = ShortcutRecording();
    const Snapshot before = snapshot(recorder);
    const Delivery delivery = feed(recorder, data + at);
    const Snapshot after = snapshot(recorder);
    checkInvariants(recorder, after);
    switch (delivery.kind()) {
      case Delivery::Kind::chord: checkChord(delivery.text()); break;
      case Delivery::Kind::pass: check(after == before); [[fallthrough]];
      default: check(delivery.text().empty());
    }
    if (delivery.kind() == Delivery::Kind::fnArmed) check(recorder.awaitingGlobeAlone());
  }
  return 0;
}
