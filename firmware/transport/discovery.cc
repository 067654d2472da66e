/*
 * Finds the keyboard or its bootloader on the USB bus through libusb and talks to the running
 * firmware through hidapi. A search takes one snapshot of the bus, a wait repeats that search
 * until a deadline, and both compare devices by a text built from bus number and port path. The
 * identity query can end with the switch command, after which a caller waits for the bootloader
 * product on the same port. Context, clock and open handle come from the shared process() state.
 */
#include "firmware/transport/discovery.h"

#include <hidapi.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstring>

#include "firmware/transport/failure.h"
#include "firmware/transport/process.h"
#include "firmware/transport/raw_hid.h"

namespace velto::firmware {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitDevicePoll = 200ms;
constexpr auto kReplyWait = 1500ms;
constexpr auto kReplySlice = 40ms;

struct DeviceListFree {
  // The 1 also drops the list's own reference on each device, so a device that is to outlive the
  // list needs a further reference.
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListFree>;

bool isRelated(const libusb_device_descriptor& descriptor) {
  return descriptor.idVendor == kVendorId &&
         (descriptor.idProduct == kApplicationProduct || descriptor.idProduct == kBootloaderProduct);
}

// An identity reply: marker 0x00 "RPLMV" 0x01, the revision, and "OFFICE"
// at byte 22. Anything else is some other report and is ignored.
int identityRevision(const std::uint8_t* report, int length) {
  if (length != static_cast<int>(kRawHidReportLength)) return 0;
  if (report[0] != 0x00 || std::memcmp(report + 1, "RPLMV", 5) != 0 || report[6] != 0x01) return 0;
  if (std::memcmp(report + 22, "OFFICE", 6) != 0) return 0;
  // A 0 in this byte reads the same as no identity, so awaitIdentity would go on waiting past such
  // a reply.
  return report[7];
}

// Waits up to 1.5 s, in 40 ms slices, for a valid identity reply; 0 when none came.
int awaitIdentity(hid_device* device) {
  int revision = 0;
  awaitReport(device, kReplyWait, kReplySlice, [&](const std::uint8_t* report, int length) {
    revision = identityRevision(report, length);
    return revision != 0;
  });
  return revision;
}

}  // namespace

void DeviceUnref::operator()(libusb_device* device) const { libusb_unref_device(device); }

DeviceRef findDevice(std::uint16_t product, const std::optional<std::string>& port,
                     bool allowMissing) {
  libusb_device** raw = nullptr;
  const ssize_t count = libusb_get_device_list(process().bus, &raw);
  // Checked before the list gets its owner: a negative count is an error code, and there is no
  // list to free.
  require(count >= 0, "无法读取 USB 列表。");
  DeviceList list(raw);

  int related = 0;
  libusb_device* candidate = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = raw[i];
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
    if (!isRelated(descriptor)) continue;
    // Counted before the product and port filters, so a keyboard on 1.1 and a bootloader on 2.7
    // make 2 and are refused, though one alone fits the request.
    ++related;
    if (descriptor.idProduct != product) continue;
    // topology throws for a device without a port path, so asking for a port can fail here even
    // when a missing device is allowed.
    if (port && topology(device) != *port) continue;
    candidate = device;
  }
  require(related < 2, "发现多把相关键盘或多个升级设备，已停止。");
  require(candidate != nullptr || allowMissing, "未识别到同一 USB 端口的目标键盘。");
  if (candidate == nullptr) return nullptr;
  // The new reference is taken while the list still holds its own, which goes when list is
  // destroyed on return.
  return DeviceRef(libusb_ref_device(candidate));
}

std::string topology(libusb_device* device) {
  std::array<std::uint8_t, 8> path{};
  const int depth = libusb_get_port_numbers(device, path.data(), path.size());
  require(depth > 0, "无法取得 USB 物理端口。");
  std::string identity = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < depth; ++i) identity += "." + std::to_string(path[i]);
  return identity;
}

DeviceRef waitDevice(std::uint16_t product, const std::optional<std::string>& port,
                     double timeoutSeconds) {
  platform::Clock& clock = *process().clock;
  const auto deadline =
      clock.uptime() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::duration<double>(timeoutSeconds));
  do {
    // The first look comes before the deadline is tested, so even a timeout of 0 searches once.
    // Only a missing device is retried; a second related device throws straight through the loop.
    if (DeviceRef device = findDevice(product, port, true)) return device;
    clock.sleep(kWaitDevicePoll);
  } while (clock.uptime() < deadline);
  require(false, "等待同一 USB 端口的键盘超时。请保留当前连线和备份。");
  return nullptr;
}

bool usbString(std::uint8_t index, const char* expected) {
  if (process().handle == nullptr) return false;
  std::array<unsigned char, 128> text{};
  const int length =
      libusb_get_string_descriptor_ascii(process().handle, index, text.data(), text.size());
  // Error codes have to leave before the cast below, which would turn a negative number into a
  // huge length.
  if (length < 0) return false;
  const std::size_t wanted = std::strlen(expected);
  return static_cast<std::size_t>(length) == wanted && std::memcmp(text.data(), expected, wanted) == 0;
}

int applicationFor(bool enterBootloader, int expectedRevision) {
  // Declared first so that it outlives the device handle opened further down.
  HidSession hid;
  require(hid.ok(), "无法打开 macOS 设备服务。");

  const RawHidInterfaces interfaces = rawHidInterfaces();
  require(interfaces.count == 1, "Velto 专用接口数量异常。");
  const hid_device_info* rawHid = interfaces.last;

  const bool velto = sameText(rawHid->product_string, L"Velto");
  const bool factory = sameText(rawHid->product_string, L"RP63");
  require(velto || factory, "USB 产品与目标硬件不符。");

  HidDevice device(hid_open_path(rawHid->path));
  require(device != nullptr, "无法访问 Velto 通讯接口。");

  require(sendReport(device.get(), {}), "Velto 未接受版本查询。");
  const int revision = awaitIdentity(device.get());
  require(revision != 0, "Velto 未返回办公固件身份。");

  const bool veltoRevision = revision == 35 || revision == 36;
  // 35 and 36 must come with the product string "Velto", every other revision with "RP63"; a 33
  // that calls itself "Velto" is refused.
  require(veltoRevision ? velto : factory, "USB 产品与固件标识不匹配。");

  if (enterBootloader) {
    const bool allowed =
        expectedRevision == 0 ? revision >= 33 && revision <= 35 : revision == expectedRevision;
    require(allowed, "此构建不在升级名单中。");
    // Whether the switch worked shows only by the bootloader appearing on the port.
    sendReport(device.get(), {0x03, 'B', 'O', 'O', 'T'});
  }
  return revision;
}

}  // namespace velto::firmware
