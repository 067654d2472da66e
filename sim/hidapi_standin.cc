// Stand-in for libhidapi-hidraw.so.0 on the simulated bus named by
// VELTO_SIM_DIR. Each application-mode keyboard shows its boot keyboard
// interface and its raw-HID interface(s), with usage page, usage and product
// string as the hidraw backend reports them. Reads and writes carry no report
// ID byte on the device side, as with a device that uses no numbered reports.
#include <hidapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "sim/wire.h"

using velto::sim::PendingReply;
using velto::sim::ResourceCounters;
using velto::sim::Wire;
using velto::sim::WireStatus;

// One open interface. The keyboard and session go with each wire call, and the queue belongs to
// this handle: writes and reads both pass it to the wire.
struct hid_device_ {
  std::size_t keyboard = 0;
  std::uint64_t session = 0;
  int interface = 0;
  std::deque<PendingReply> queue;
  std::wstring error;
};

namespace {

// Shared by all handles. hid_init fills it and hid_exit empties it; while it is empty, reads and
// writes return -1.
std::optional<Wire> wire;

wchar_t* wideCopy(const std::string& text) {
  // The extra zeroed element is the terminator. The memory comes from calloc because
  // hid_free_enumeration releases it with free.
  auto* copy = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
  // Each byte becomes one wide character. The cast keeps bytes above 0x7F from turning negative.
  for (std::size_t i = 0; i < text.size(); ++i) copy[i] = static_cast<unsigned char>(text[i]);
  return copy;
}

// Keyboard 0, session 3, interface 1 gives "velto-sim/0/3/1". With the session in the path,
// hid_open_path refuses a path whose session is gone.
char* pathOf(std::size_t keyboard, std::uint64_t session, int interface) {
  std::string path =
      "velto-sim/" + std::to_string(keyboard) + "/" + std::to_string(session) + "/" + std::to_string(interface);
  return strdup(path.c_str());
}

bool parsePath(const char* path, std::size_t& keyboard, std::uint64_t& session, int& interface) {
  unsigned long long k = 0, s = 0;
  int i = 0;
  char tail = 0;
  // The final %c catches trailing text: "velto-sim/0/3/1x" converts four items instead of three
  // and is refused. The outputs are set only on success.
  if (std::sscanf(path, "velto-sim/%llu/%llu/%d%c", &k, &s, &i, &tail) != 3) return false;
  keyboard = static_cast<std::size_t>(k);
  session = s;
  interface = i;
  return true;
}

std::wstring wideOf(const char* text) { return std::wstring(text, text + std::strlen(text)); }

void fail(hid_device* device, const char* what) {
  // The text stays until a later write succeeds or a read delivers a report; a read that times out
  // does not clear it.
  if (device) device->error = wideOf(what);
}

}  // namespace

extern "C" {

int HID_API_EXPORT hid_init(void) {
  // Repeated calls are harmless, which lets hid_enumerate and hid_open_path call this themselves.
  // After a failure wire is still empty, so the next call tries again.
  if (wire) return 0;
  const char* dir = std::getenv("VELTO_SIM_DIR");
  if (!dir || !*dir) return -1;
  try {
    wire.emplace(dir);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int HID_API_EXPORT hid_exit(void) {
  wire.reset();
  return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  if (hid_init() != 0) return nullptr;
  std::vector<velto::sim::UsbDevice> devices;
  try {
    devices = wire->devices();
  } catch (const std::exception&) {
    return nullptr;
  }
  hid_device_info* first = nullptr;
  // tail points at the link to fill next, so the first entry needs no special case. calloc leaves
  // the last next null, which ends the list.
  hid_device_info** tail = &first;
  for (const velto::sim::UsbDevice& d : devices) {
    // Keyboards in bootloader mode are left out, as are devices that are not keyboards.
    if (!d.keyboard || d.mode != velto::sim::Mode::application || !d.hidrawListed) continue;
    // A zero vendor or product ID matches any device.
    if ((vendor_id && vendor_id != d.vendorId) || (product_id && product_id != d.productId)) continue;
    // Interface 0 is the boot keyboard; 1.. are the raw-HID interfaces.
    for (int interface = 0; interface <= d.rawHidInterfaces; ++interface) {
      auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
      info->path = pathOf(*d.keyboard, d.session, interface);
      info->vendor_id = d.vendorId;
      info->product_id = d.productId;
      info->serial_number = wideCopy(d.serial);
      info->release_number = 0x0100;
      info->manufacturer_string = wideCopy(d.manufacturer);
      info->product_string = wideCopy(d.product);
      info->usage_page = interface == 0 ? 0x0001 : 0xFF60;
      info->usage = interface == 0 ? 0x0006 : 0x0061;
      info->interface_number = interface;
      info->bus_type = HID_API_BUS_USB;
      *tail = info;
      tail = &info->next;
    }
  }
  return first;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  while (devs) {
    // Read before the node is freed, since devs is gone afterwards.
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  if (hid_init() != 0 || !path) return nullptr;
  auto device = std::make_unique<hid_device>();
  if (!parsePath(path, device->keyboard, device->session, device->interface)) return nullptr;
  try {
    bool openable = false;
    for (const velto::sim::UsbDevice& d : wire->devices()) {
      // An empty optional does not compare equal to a number, so devices without a keyboard cannot
      // match.
      if (d.keyboard == device->keyboard && d.session == device->session) openable = d.hidrawListed && !d.hidOpenRefused;
    }
    if (!openable) return nullptr;
    wire->count(&ResourceCounters::hidOpened);
  } catch (const std::exception&) {
    return nullptr;
  }
  // Until here unique_ptr frees the handle on each early return. Now the caller owns it and gives
  // it back through hid_close.
  return device.release();
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (!dev) return;
  try {
    // A failure to count is swallowed so that the handle is still deleted.
    if (wire) wire->count(&ResourceCounters::hidClosed);
  } catch (const std::exception&) {
  }
  delete dev;
}

// The leading report ID byte must be 0 and is not sent on, but it counts in the result: 33 bytes
// in means 32 on the wire and a return of 33.
int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (!dev || !data || length == 0 || !wire) return -1;
  if (dev->interface == 0) {
    fail(dev, "the boot keyboard interface takes no such report");
    return -1;
  }
  if (data[0] != 0x00) {
    fail(dev, "numbered reports are not used by this device");
    return -1;
  }
  try {
    WireStatus status =
        wire->hidWrite(dev->keyboard, dev->session, velto::sim::Bytes(data + 1, data + length), dev->queue);
    if (status != WireStatus::ok) {
      fail(dev, status == WireStatus::noDevice ? "No such device" : "Input/output error");
      return -1;
    }
  } catch (const std::exception& error) {
    fail(dev, error.what());
    return -1;
  }
  dev->error.clear();
  return static_cast<int>(length);
}

// Returns the bytes copied, 0 when the time runs out and -1 on failure. The data starts with the
// report itself, with no ID byte in front.
int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  if (!dev || !data || !wire) return -1;
  // A blocking read (-1) waits a minute: longer than anything a test awaits.
  auto limit = std::chrono::milliseconds(milliseconds < 0 ? 60000 : milliseconds);
  velto::sim::Bytes report;
  try {
    // Starts as timeout so that the boot keyboard, which only sleeps here, ends by returning 0.
    WireStatus status = WireStatus::timeout;
    if (dev->interface == 0) {
      velto::sim::modelClock().sleep(limit);  // key presses are not simulated
    } else {
      status = wire->hidRead(dev->keyboard, dev->session, dev->queue, limit, report);
    }
    if (status == WireStatus::timeout) return 0;
    if (status != WireStatus::ok) {
      fail(dev, "No such device");
      return -1;
    }
  } catch (const std::exception& error) {
    fail(dev, error.what());
    return -1;
  }
  // A report longer than the buffer is cut, and the rest is dropped with the local copy.
  std::size_t n = std::min(length, report.size());
  std::copy_n(report.begin(), n, data);
  dev->error.clear();
  return static_cast<int>(n);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  if (!dev) return L"Success";
  // The pointer refers to the handle's own string, so it is good only until the next call that
  // changes the error or closes the handle.
  return dev->error.empty() ? L"Success" : dev->error.c_str();
}

}  // extern "C"
