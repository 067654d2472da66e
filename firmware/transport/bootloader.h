#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "firmware/transport/discovery.h"

struct libusb_device;

namespace velto::firmware {

// Flash geometry of the keyboard's main controller. Offsets are relative to
// the flash start; the bootloader is addressed with absolute addresses.
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::size_t kFlashSize = 0x40000;
inline constexpr std::size_t kPageSize = 256;
// The pages the upgrade and its rollback write: the program region.
inline constexpr std::uint32_t kProgramRegionEnd = 0xA200;

using Page = std::span<std::uint8_t, kPageSize>;

// Checks the bootloader's descriptors, opens it into process().handle, checks
// its manufacturer and product strings and claims interface 0. Leaves the
// caller's reference alone. After a failure past the open, the handle stays
// set until closeDfu.
void attachDfu(libusb_device* device);

// attachDfu, then gives the reference back (also when attachDfu fails), then
// identify.
void connectDfu(DeviceRef device);

// Checks bootloader version, chip and flash capacity of the open bootloader.
void identify();

// One request/reply exchange with the open bootloader: the request on the bulk
// OUT endpoint, then exactly `replyLength` bytes on the bulk IN endpoint,
// echoing the command byte with status 0. When `reply` is not empty the
// `replyLength` reply bytes (header included) are copied into it; it must be
// at least that long.
void transaction(std::span<const std::uint8_t> request, std::size_t replyLength,
                 std::span<std::uint8_t> reply = {});

// Reads the 256-byte page at flash `offset` (a multiple of 256, at most
// 0x3FF00); any other offset is refused before anything is sent.
void readPage(std::int64_t offset, Page destination);

// The whole flash, page by page from offset 0 upwards.
std::vector<std::uint8_t> readFlash();

// The whole flash read twice; refuses when the two reads differ.
std::vector<std::uint8_t> readTwice();

// Makes every page below `end` equal to `image` (kFlashSize bytes), highest
// page first: pages that already hold the image bytes are skipped, the others
// are erased, written and read back. Pages at or above `end` are never touched.
void programThrough(std::span<const std::uint8_t> image, std::int64_t end);

// Checks that the bootloader on process().port is still the device the handle
// is open on (a re-plug makes a new device), then identifies it again.
void sameDfu();

// Tells the bootloader to start the keyboard firmware, then closeDfu.
void leaveDfu();

// Releases interface 0 and closes the handle; nothing when none is open.
void closeDfu();

}  // namespace velto::firmware
