#include "live/chord_keys.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "desktop/capture/chord_text.h"
#include "desktop/capture/shortcut_recording.h"
#include "keys/recorder_key_table.h"

namespace velto::live {
namespace {

constexpr std::uint16_t capsLockKey = 57;

// Every name a chord can end with or carry as a prefix, to its Linux key,
// gathered once from the recorder's own tables so a name it gains is a name
// the runtime sends. Ordinary keys win over media keys of the same name
// (Up, Help), as the recorder names the key a keyboard has by that name.
struct Names {
  std::map<std::string, std::uint16_t, std::less<>> keys;

  Names() {
    for (std::int64_t type = 0; type <= std::numeric_limits<std::uint16_t>::max(); ++type) {
      const std::string_view name = capture::mediaName(type);
      if (name.empty()) continue;
      if (auto code = keys::linuxCodeOfMediaType(type)) keys.emplace(name, *code);
    }
    for (std::uint32_t vk = 0; vk <= std::numeric_limits<std::uint16_t>::max(); ++vk) {
      const std::string_view name = capture::keyName(static_cast<std::uint16_t>(vk));
      if (name.empty()) continue;
      if (auto code = keys::linuxCodeOfVirtualKey(static_cast<std::uint16_t>(vk))) keys.insert_or_assign(std::string(name), *code);
    }
    if (auto code = keys::linuxCodeOfVirtualKey(capsLockKey)) keys.insert_or_assign("CapsLock", *code);
    for (const capture::Modifier& m : capture::modifiers) {
      if (&m == &capture::fnModifier) continue;
      auto code = keys::linuxCodeOfVirtualKey(m.code);
      if (!code) continue;
      keys.insert_or_assign(std::string(m.name), *code);
      // The first member of a family in the table is its left key.
      keys.emplace(std::string(m.prefix), *code);
    }
  }
};

const Names& names() {
  static const Names table;
  return table;
}

}  // namespace

std::optional<ChordKeys> chordKeys(std::string_view chord) {
  if (!capture::isChordText(chord)) return std::nullopt;
  const auto& table = names().keys;
  const std::string_view fn = capture::fnModifier.name;
  ChordKeys keys;
  for (std::size_t start = 0;;) {
    const std::size_t plus = chord.find('+', start);
    const bool last = plus == std::string_view::npos;
    const std::string_view part = chord.substr(start, last ? std::string_view::npos : plus - start);
    if (part != fn) {
      auto found = table.find(part);
      if (found == table.end()) return std::nullopt;
      (last ? keys.key.emplace() : keys.modifiers.emplace_back()) = found->second;
    }
    if (last) break;
    start = plus + 1;
  }
  return keys;
}

}  // namespace velto::live
