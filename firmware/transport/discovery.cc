#include "firmware/transport/discovery.h"

#include <hidapi.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cwchar>

#include "firmware/transport/failure.h"
#include "firmware/transport/process.h"

namespace velto::firmware {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitDevicePoll = 200ms;
constexpr auto kReplyWait = 1500ms;
constexpr auto kReplySlice = 40ms;

// Reports of the raw-HID interface carry no report ID: 32 bytes of data, sent
// behind hidapi's report-ID byte 0x00.
constexpr std::size_t kReportLength = 32;
constexpr std::size_t kReadBufferLength = 64;

struct DeviceListFree {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListFree>;

bool isRelated(const libusb_device_descriptor& descriptor) {
  return descriptor.idVendor == kVendorId &&
         (descriptor.idProduct == kApplicationProduct || descriptor.idProduct == kBootloaderProduct);
}

// hid_init for the length of one applicationFor call, like the HID manager
// the keyboard firmware was first driven with: nothing outlives the call.
class HidSession {
 public:
  HidSession() : ok_(hid_init() == 0) {}
  ~HidSession() { hid_exit(); }
  HidSession(const HidSession&) = delete;
  HidSession& operator=(const HidSession&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct EnumerationFree {
  void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};
using Enumeration = std::unique_ptr<hid_device_info, EnumerationFree>;

struct HidClose {
  void operator()(hid_device* device) const { hid_close(device); }
};
using HidDevice = std::unique_ptr<hid_device, HidClose>;

bool sameText(const wchar_t* actual, const wchar_t* expected) {
  return actual != nullptr && std::wcscmp(actual, expected) == 0;
}

// An identity reply: marker 0x00 "RPLMV" 0x01, the revision, and "OFFICE"
// at byte 22. Anything else is some other report and is ignored.
int identityRevision(const std::uint8_t* report, int length) {
  if (length != static_cast<int>(kReportLength)) return 0;
  if (report[0] != 0x00 || std::memcmp(report + 1, "RPLMV", 5) != 0 || report[6] != 0x01) return 0;
  if (std::memcmp(report + 22, "OFFICE", 6) != 0) return 0;
  return report[7];
}

bool sendReport(hid_device* device, const std::array<std::uint8_t, kReportLength>& report) {
  std::array<std::uint8_t, kReportLength + 1> framed{};  // report ID 0 first
  std::memcpy(framed.data() + 1, report.data(), report.size());
  return hid_write(device, framed.data(), framed.size()) == static_cast<int>(framed.size());
}

// Reads reports in 40 ms slices until a valid identity reply arrives or 1.5 s
// have passed. A slice that ends early without a report (or with an error)
// sleeps out its rest, so a silent device never turns the wait into a busy
// loop and the wait follows the process clock.
int awaitIdentity(hid_device* device) {
  platform::Clock& clock = *process().clock;
  const auto deadline = clock.uptime() + kReplyWait;
  int revision = 0;
  std::array<std::uint8_t, kReadBufferLength> buffer{};
  while (revision == 0 && clock.uptime() < deadline) {
    const auto sliceStart = clock.uptime();
    const int length = hid_read_timeout(device, buffer.data(), buffer.size(),
                                        static_cast<int>(kReplySlice.count()));
    if (length > 0) {
      revision = identityRevision(buffer.data(), length);
      continue;
    }
    const auto spent = clock.uptime() - sliceStart;
    if (spent < kReplySlice) clock.sleep(kReplySlice - spent);
  }
  return revision;
}

}  // namespace

void DeviceUnref::operator()(libusb_device* device) const { libusb_unref_device(device); }

DeviceRef findDevice(std::uint16_t product, const std::optional<std::string>& port,
                     bool allowMissing) {
  libusb_device** raw = nullptr;
  const ssize_t count = libusb_get_device_list(process().bus, &raw);
  require(count >= 0, "无法读取 USB 列表。");
  DeviceList list(raw);

  int related = 0;
  libusb_device* candidate = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = raw[i];
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
    if (!isRelated(descriptor)) continue;
    ++related;
    if (descriptor.idProduct != product) continue;
    if (port && topology(device) != *port) continue;
    candidate = device;
  }
  require(related < 2, "发现多把相关键盘或多个升级设备，已停止。");
  require(candidate != nullptr || allowMissing, "未识别到同一 USB 端口的目标键盘。");
  if (candidate == nullptr) return nullptr;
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
  if (length < 0) return false;
  const std::size_t wanted = std::strlen(expected);
  return static_cast<std::size_t>(length) == wanted && std::memcmp(text.data(), expected, wanted) == 0;
}

int applicationFor(bool enterBootloader, int expectedRevision) {
  HidSession hid;
  require(hid.ok(), "无法打开 macOS 设备服务。");

  // hidapi lists every interface of the product; only the vendor raw-HID one counts.
  Enumeration all(hid_enumerate(kVendorId, kApplicationProduct));
  const hid_device_info* rawHid = nullptr;
  int interfaces = 0;
  for (const hid_device_info* info = all.get(); info != nullptr; info = info->next) {
    if (info->usage_page != kRawHidUsagePage || info->usage != kRawHidUsage) continue;
    ++interfaces;
    rawHid = info;
  }
  require(interfaces == 1, "Velto 专用接口数量异常。");

  const bool velto = sameText(rawHid->product_string, L"Velto");
  const bool factory = sameText(rawHid->product_string, L"RP63");
  require(velto || factory, "USB 产品与目标硬件不符。");

  HidDevice device(hid_open_path(rawHid->path));
  require(device != nullptr, "无法访问 Velto 通讯接口。");

  require(sendReport(device.get(), {}), "Velto 未接受版本查询。");
  const int revision = awaitIdentity(device.get());
  require(revision != 0, "Velto 未返回办公固件身份。");

  const bool veltoRevision = revision == 35 || revision == 36;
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
