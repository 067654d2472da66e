/*
 * Walks the hidraw nodes udev lists below one USB device and returns the first whose sysfs report
 * descriptor opens with the wanted usage. An entry that has vanished, or has no device node or HID
 * parent, is passed over. The caller gets the same empty string whether the scan failed or nothing
 * matched.
 */
#include "platform/linux/keyboard_raw_hid.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/linux/hid_report_descriptor.h"
#include "platform/linux/udev_handles.h"
#include "platform/unique_fd.h"

namespace velto::platform::linux_live {
namespace {

constexpr HidUsagePair kRawHid{0xFF60, 0x61};
// The kernel's own bound on a report descriptor (HID_MAX_DESCRIPTOR_SIZE).
constexpr std::size_t kDescriptorLimit = 4096;

std::vector<std::uint8_t> readDescriptor(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::vector<std::uint8_t> bytes;
  if (fd.get() < 0) return bytes;
  std::array<std::uint8_t, 1024> chunk{};
  while (bytes.size() < kDescriptorLimit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and the bytes gathered so far are still
    // returned.
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  // The limit is tested only before a read, so the last chunk can pass it: 4000 bytes plus 1024
  // make 5024, cut to 4096.
  if (bytes.size() > kDescriptorLimit) bytes.resize(kDescriptorLimit);
  return bytes;
}

}  // namespace

std::string rawHidNodeOf(udev* context, udev_device* usbDevice) {
  UdevEnumerate enumerate(udev_enumerate_new(context));
  if (!enumerate) return {};
  udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw");
  udev_enumerate_add_match_parent(enumerate.get(), usbDevice);
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return {};
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevDevice hidraw(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
    if (!hidraw) continue;
    const char* devnode = udev_device_get_devnode(hidraw.get());
    // The parent is borrowed from `hidraw` and must not be unreferenced here.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw.get(), "hid", nullptr);
    if (!devnode || !hid) continue;
    const char* syspath = udev_device_get_syspath(hid);
    if (!syspath) continue;
    const auto usage = firstApplicationUsage(readDescriptor(std::string(syspath) + "/report_descriptor"));
    if (usage == kRawHid) return devnode;
  }
  return {};
}

}  // namespace velto::platform::linux_live
