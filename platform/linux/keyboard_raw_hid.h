#pragma once

#include <libudev.h>

#include <string>

namespace velto::platform::linux_live {

// The hidraw node of `usbDevice` (a udev device of devtype usb_device) whose
// report descriptor opens with the vendor raw-HID collection (usage page
// 0xFF60, usage 0x61); empty when it has none (yet). The descriptor is read
// from sysfs, so nothing is opened on the device itself.
std::string rawHidNodeOf(udev* context, udev_device* usbDevice);

}  // namespace velto::platform::linux_live
