#pragma once

#include <cstdint>

namespace velto::firmware {

// The keyboard's two USB personalities share the vendor ID and the port.
inline constexpr std::uint16_t kVendorId = 0x342D;
inline constexpr std::uint16_t kApplicationProduct = 0xE58F;  // keyboard firmware running
inline constexpr std::uint16_t kBootloaderProduct = 0xDFA0;   // the chip maker's bootloader

// The vendor raw-HID interface of the running firmware (identity, switch, VIA).
inline constexpr std::uint16_t kRawHidUsagePage = 0xFF60;
inline constexpr std::uint16_t kRawHidUsage = 0x61;

}  // namespace velto::firmware
