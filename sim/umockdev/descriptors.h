#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/wire.h"

// The USB and HID descriptors a simulated device shows the kernel's way: the
// bytes of sysfs "descriptors" (device descriptor, then the configuration with
// its interfaces, HID class descriptors and endpoints) and the report
// descriptor of each HID interface. The shapes are those the libusb stand-in
// reports, so both front ends present one device.
namespace velto::sim::umockdev {

// What a HID interface is for; the test bed counts opens by role.
enum class HidRole { keyboard, rawHid };

struct Interface {
  std::uint8_t number = 0;
  std::uint8_t cls = 0, subclass = 0, protocol = 0;
  std::vector<std::uint8_t> endpoints;  // addresses
  std::vector<std::uint8_t> attributes;  // bmAttributes, one per endpoint
  std::uint16_t packetSize = 0;
  bool hid = false;
  HidRole role = HidRole::keyboard;
  Bytes reportDescriptor;  // HID interfaces only
};

// The interfaces of the device's one configuration.
std::vector<Interface> interfacesOf(const UsbDevice& device);

// The sysfs "descriptors" bytes: device descriptor, then configuration 1.
Bytes sysfsDescriptors(const UsbDevice& device);

// A hub on the way from the root to a port (class 9, one interrupt endpoint).
Bytes hubDescriptors();

// The keyboard interface's report descriptor (two applications: the keys
// with their LEDs as report 1, the consumer keys as report 2), and the
// vendor raw-HID one: usage page 0xFF60, usage 0x61, 32-byte input and
// output reports, no report IDs.
Bytes keyboardReportDescriptor();
Bytes rawHidReportDescriptor();

// A USB string descriptor for `text` (UTF-16LE of its bytes, as the stand-in
// hands out ASCII), or the language list for index 0.
Bytes stringDescriptor(const std::string& text);
Bytes languageDescriptor();

}  // namespace velto::sim::umockdev
