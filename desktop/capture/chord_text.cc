#include "desktop/capture/chord_text.h"

#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <vector>

#include "desktop/capture/shortcut_recording.h"

namespace velto::capture {
namespace {

// The longest chord names every modifier family by both side names and a
// long key; anything longer is refused before it is split.
constexpr std::size_t maxChordBytes = 160;

// Every name the recorder can end a chord with on an ordinary or media key,
// gathered once from its own tables.
struct KeyNames {
  std::set<std::string_view, std::less<>> keys;   // ordinary keys and Caps Lock: these may carry Fn
  std::set<std::string_view, std::less<>> media;  // media and system keys: never with Fn

  KeyNames() {
    for (std::uint32_t code = 0; code <= std::numeric_limits<std::uint16_t>::max(); ++code) {
      if (auto name = keyName(static_cast<std::uint16_t>(code)); !name.empty()) keys.insert(name);
      if (auto name = mediaName(code); !name.empty()) media.insert(name);
    }
    keys.insert("CapsLock");
  }
};

const KeyNames& keyNames() {
  static const KeyNames names;
  return names;
}

// A prefix family: a run of rows of the modifier table sharing a prefix.
using Family = std::span<const Modifier>;

// The families in chord order, taken from the table's own order.
const std::vector<Family>& families() {
  static const std::vector<Family> runs = [] {
    std::vector<Family> found;
    std::size_t start = 0;
    for (std::size_t row = 1; row <= modifiers.size(); ++row) {
      if (row == modifiers.size() || modifiers[row].prefix != modifiers[start].prefix) {
        found.emplace_back(modifiers.data() + start, row - start);
        start = row;
      }
    }
    return found;
  }();
  return runs;
}

const Modifier* modifierNamed(std::string_view name) {
  for (const Modifier& m : modifiers)
    if (m.name == name) return &m;
  return nullptr;
}

class Parts {
 public:
  explicit Parts(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  bool atEnd() const { return next_ == parts_.size(); }

  bool take(std::string_view part) {
    if (atEnd() || parts_[next_] != part) return false;
    ++next_;
    return true;
  }

  // Side names of the family's members, in table order, each at most once;
  // answers how many were taken and leaves the last one in `last`.
  std::size_t takeMembers(Family family, const Modifier* excluded, const Modifier*& last) {
    std::size_t taken = 0;
    for (const Modifier& member : family) {
      if (&member != excluded && take(member.name)) {
        last = &member;
        ++taken;
      }
    }
    return taken;
  }

 private:
  std::vector<std::string_view> parts_;
  std::size_t next_ = 0;
};

// One family's prefix as the recorder writes it. The family of the modifier
// that completed a modifier-only chord lists its other held members by
// their side names; any other family shows as its prefix, a lone
// right-side member by its name, or two or more members by their names.
bool takeFamily(Parts& parts, Family family, const Modifier* completing) {
  const Modifier* last = nullptr;
  if (completing && completing->prefix == family.front().prefix) {
    parts.takeMembers(family, completing, last);
    return true;
  }
  if (parts.take(family.front().prefix)) return true;
  std::size_t taken = parts.takeMembers(family, nullptr, last);
  return taken != 1 || last->name.starts_with("Right");
}

// The prefixes before the last part, ending exactly at it.
bool takePrefixes(Parts& parts, const Modifier* completing, bool fnAllowed) {
  for (Family family : families()) {
    if (&family.front() == &fnModifier) {
      if (parts.take(fnModifier.prefix) && !fnAllowed) return false;
    } else if (!takeFamily(parts, family, completing)) {
      return false;
    }
  }
  return parts.atEnd();
}

}  // namespace

bool isChordText(std::string_view text) {
  if (text.empty() || text.size() > maxChordBytes) return false;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto plus = text.find('+', start);
    auto part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.empty()) return false;
    parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::string_view last = parts.back();
  parts.pop_back();
  Parts prefixes(std::move(parts));

  if (last == fnModifier.name) return prefixes.atEnd();
  if (const Modifier* completing = modifierNamed(last)) return takePrefixes(prefixes, completing, true);
  const auto& names = keyNames();
  if (names.keys.contains(last)) return takePrefixes(prefixes, nullptr, !isFunctional(last));
  if (names.media.contains(last)) return takePrefixes(prefixes, nullptr, false);
  return false;
}

}  // namespace velto::capture
