/*
 * Walks the descriptor's items from the start, keeping the latest usage page and usage, and
 * returns them at the first application collection. Every read is bounds-checked first, so a
 * truncated descriptor gives none.
 */
#include "platform/linux/hid_report_descriptor.h"

namespace velto::platform::linux_live {
namespace {

// Short item prefix: bits 0-1 the data size (3 meaning 4 bytes), 2-3 the
// type, 4-7 the tag.
constexpr std::uint8_t kLongItem = 0xFE;
constexpr int kTypeMain = 0, kTypeGlobal = 1, kTypeLocal = 2;
// Usage page and usage share tag 0; only the item type tells them apart.
constexpr int kTagUsagePage = 0x0, kTagUsage = 0x0, kTagCollection = 0xA;
constexpr std::uint32_t kApplication = 0x01;

}  // namespace

std::optional<HidUsagePair> firstApplicationUsage(std::span<const std::uint8_t> descriptor) {
  std::uint32_t page = 0, usage = 0;
  bool extended = false;  // a 4-byte usage carries its own page
  std::size_t at = 0;
  while (at < descriptor.size()) {
    const std::uint8_t prefix = descriptor[at++];
    if (prefix == kLongItem) {
      if (at + 2 > descriptor.size()) return std::nullopt;
      // `at` is still on the length byte, so 2 skips it and the long tag; a length past the end
      // just ends the loop.
      at += 2u + descriptor[at];
      continue;
    }
    const std::size_t size = (prefix & 3) == 3 ? 4 : prefix & 3;
    if (at + size > descriptor.size()) return std::nullopt;
    std::uint32_t data = 0;
    // Little-endian: 06 60 FF gives page 0xFF60.
    for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(descriptor[at + i]) << (8 * i);
    at += size;
    const int type = (prefix >> 2) & 3, tag = prefix >> 4;
    if (type == kTypeGlobal && tag == kTagUsagePage) {
      page = data;
    } else if (type == kTypeLocal && tag == kTagUsage) {
      usage = data;
      extended = size == 4;
    } else if (type == kTypeMain && tag == kTagCollection && data == kApplication) {
      HidUsagePair pair;
      // A 4-byte usage 0xFF600061 splits into page 0xFF60 and usage 0x0061, overriding the global
      // page.
      pair.page = static_cast<std::uint16_t>(extended ? usage >> 16 : page);
      pair.usage = static_cast<std::uint16_t>(usage);
      return pair;
    }
  }
  return std::nullopt;
}

}  // namespace velto::platform::linux_live
