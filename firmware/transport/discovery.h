#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "firmware/transport/usb_ids.h"

struct libusb_device;

namespace velto::firmware {

// One libusb reference on a device, given back when the owner goes away.
struct DeviceUnref {
  void operator()(libusb_device* device) const;
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// Looks at the whole bus once for the device of `product` (kApplicationProduct
// or kBootloaderProduct), on `port` when one is given. Refuses a bus that holds
// more than one device of the keyboard's vendor in either personality, and a
// missing device unless `allowMissing`; then the result is null.
DeviceRef findDevice(std::uint16_t product, const std::optional<std::string>& port,
                     bool allowMissing);

// The port identity of `device`: bus number and the port path from the root
// hub, in decimal, joined with "." ("2.1.4").
std::string topology(libusb_device* device);

// Polls findDevice (missing allowed) every 0.2 s until the device shows up;
// fails once `timeoutSeconds` have passed.
DeviceRef waitDevice(std::uint16_t product, const std::optional<std::string>& port,
                     double timeoutSeconds);

// True when ASCII string descriptor `index` of the open bootloader is exactly
// `expected` (same length, same bytes).
bool usbString(std::uint8_t index, const char* expected);

// Asks the running keyboard firmware for its revision over the raw-HID
// interface and returns it. Expected revision 0 admits 33 to 35 for the
// switch, any other value exactly itself. With `enterBootloader` set, checks
// that the revision may be switched and then tells the keyboard to restart
// into its bootloader.
int applicationFor(bool enterBootloader, int expectedRevision);

}  // namespace velto::firmware
