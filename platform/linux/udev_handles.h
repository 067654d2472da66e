/*
 * Wraps raw libudev pointers in unique_ptr aliases that share one deleter, where the pointer type
 * picks the matching unref call, so a holder that returns early or is destroyed leaks no
 * reference.
 */
#pragma once

#include <libudev.h>

#include <memory>

// Owners of libudev references, each given back once.
namespace velto::platform::linux_live {

struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
using Udev = std::unique_ptr<udev, UdevUnref>;
using UdevDevice = std::unique_ptr<udev_device, UdevUnref>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevUnref>;
using UdevMonitor = std::unique_ptr<udev_monitor, UdevUnref>;

}  // namespace velto::platform::linux_live
