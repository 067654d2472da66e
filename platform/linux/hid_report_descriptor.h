#pragma once

#include <cstdint>
#include <optional>
#include <span>

// Just enough of a HID report descriptor to tell which interface of a
// keyboard a hidraw node is: the usage page and usage of its first
// application collection, as hidapi reports them.
namespace velto::platform::linux_live {

struct HidUsagePair {
  std::uint16_t page = 0;
  std::uint16_t usage = 0;
  bool operator==(const HidUsagePair&) const = default;
};

// None when the descriptor has no application collection or is cut short
// before one: a node whose descriptor cannot be read is nobody's raw-HID.
std::optional<HidUsagePair> firstApplicationUsage(std::span<const std::uint8_t> descriptor);

}  // namespace velto::platform::linux_live
