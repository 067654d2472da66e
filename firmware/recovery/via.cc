#include "firmware/recovery/via.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>

#include "firmware/recovery/state.h"
#include "firmware/transport/discovery.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/image.h"
#include "firmware/transport/known_digests.h"
#include "firmware/transport/process.h"
#include "firmware/transport/raw_hid.h"

namespace velto::firmware {
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartWait = 60s;
// How often the restarted keyboard's VIA interface is looked for, as the
// identity check after an upgrade polls its keyboard.
constexpr auto kInterfacePoll = 350ms;
constexpr auto kReplyWait = 1600ms;
constexpr auto kReplySlice = 25ms;

// VIA command identifiers.
constexpr std::uint8_t kGetProtocolVersion = 0x01;
constexpr std::uint8_t kGetKeyboardValue = 0x02;
constexpr std::uint8_t kValueFirmwareVersion = 0x04;
constexpr std::uint8_t kGetKeycode = 0x04;
constexpr std::uint8_t kSetKeycode = 0x05;
constexpr std::uint8_t kGetLayerCount = 0x11;

constexpr std::uint16_t kProtocolVersion = 0x000C;
constexpr std::uint32_t kViaFirmwareVersion = 1;

// Waits up to 1.6 s, in 25 ms slices, for the reply `link` waits for.
void awaitReply(ViaLink& link) {
  awaitReport(link.device, kReplyWait, kReplySlice, [&](const std::uint8_t* report, int length) {
    viaReply(link, report, length);
    return link.replyArrived;
  });
}

std::uint8_t& high(std::vector<std::uint8_t>& keymap, int layer) {
  return keymap[keymapOffset(layer, kFnRow, kFnColumn)];
}
std::uint8_t low(const std::vector<std::uint8_t>& keymap, int layer) {
  return keymap[keymapOffset(layer, kFnRow, kFnColumn) + 1];
}

// The one VIA interface of the restarted keyboard, opened. Its hidraw node,
// and udev's access to it, come some time after the USB device: until
// `deadline` a missing interface or a refused open is looked at again. Two
// interfaces or another product do not change by waiting and fail at once.
HidDevice openViaInterface(std::chrono::nanoseconds deadline) {
  platform::Clock& clock = *process().clock;
  for (;;) {
    const RawHidInterfaces interfaces = rawHidInterfaces();
    require(interfaces.count <= 1, "未找到唯一的厂家 VIA 接口。");
    const char* failure = "未找到唯一的厂家 VIA 接口。";
    if (interfaces.count == 1) {
      const hid_device_info* via = interfaces.last;
      require(sameText(via->product_string, L"RP63"), "重启后的键盘未返回厂家产品标识 RP63。");
      HidDevice device(hid_open_path(via->path));
      if (device != nullptr) return device;
      failure = "无法打开厂家 VIA 接口。";
    }
    require(clock.uptime() < deadline, failure);
    clock.sleep(kInterfacePoll);
  }
}

void checkFactoryBuild(ViaLink& link) {
  const std::uint8_t protocol[] = {kGetProtocolVersion};
  viaQuery(link, protocol, 1);
  require(link.reply[1] == (kProtocolVersion >> 8) && link.reply[2] == (kProtocolVersion & 0xFF),
          "厂家 VIA 协议与备份不符。");

  const std::uint8_t firmware[] = {kGetKeyboardValue, kValueFirmwareVersion};
  viaQuery(link, firmware, 2);
  const std::uint32_t version = static_cast<std::uint32_t>(link.reply[2]) << 24 |
                                static_cast<std::uint32_t>(link.reply[3]) << 16 |
                                static_cast<std::uint32_t>(link.reply[4]) << 8 | link.reply[5];
  require(version == kViaFirmwareVersion, "厂家主控的 VIA 固件标识与备份不符。");

  const std::uint8_t layers[] = {kGetLayerCount};
  viaQuery(link, layers, 1);
  require(link.reply[1] == kViaLayers, "厂家层数不匹配。");
}

}  // namespace

void configureVia(bool bootKey) {
  stage("正在核对厂家 VIA 和五层键位…");
  // One budget for the whole restart: the USB device, then its VIA interface.
  const auto deadline = process().clock->uptime() + kRestartWait;
  waitDevice(kApplicationProduct, process().port, std::chrono::duration<double>(kRestartWait).count());
  findDevice(kApplicationProduct, process().port, false);

  HidSession hid;
  require(hid.ok(), "无法访问厂家键盘。");
  HidDevice device = openViaInterface(deadline);
  ViaLink link;
  link.device = device.get();

  checkFactoryBuild(link);

  const std::vector<std::uint8_t> current = readMap(link);
  require(current.size() == kKeymapLength, "厂家键位长度异常。");

  // An interrupted recovery may have left the bootloader key on a Fn layer;
  // both values stand for the factory key when proving the keymap.
  std::vector<std::uint8_t> normalised = current;
  for (int layer : kFnLayers) {
    const std::uint8_t value = high(normalised, layer);
    require((value == kBootloaderKeyHigh || value == kFactoryKeyHigh) && low(normalised, layer) == 0x00,
            "Fn 层的左上键与原始备份不匹配。");
    high(normalised, layer) = kFactoryKeyHigh;
  }
  require(digest(normalised) == known::factoryKeymap,
          "厂家键位与已核准的实机备份不一致，保留现有键位。");

  std::vector<std::uint8_t> wanted = normalised;
  const std::uint8_t value = bootKey ? kBootloaderKeyHigh : kFactoryKeyHigh;
  for (int layer : kFnLayers) {
    high(wanted, layer) = value;
    if (current[keymapOffset(layer, kFnRow, kFnColumn)] == value) continue;
    const std::uint8_t set[] = {kSetKeycode, static_cast<std::uint8_t>(layer), kFnRow, kFnColumn,
                                value, 0x00};
    viaQuery(link, set, sizeof set);
  }
  require(readMap(link) == wanted, "五层键位的最终回读不匹配。");
}

void viaQuery(ViaLink& link, std::span<const std::uint8_t> request, std::size_t echoLength) {
  require(request.size() <= kViaReportLength && echoLength <= kViaEchoCapacity &&
              echoLength <= request.size(),
          "VIA 消息超出边界。");
  std::array<std::uint8_t, kViaReportLength> frame{};
  std::copy(request.begin(), request.end(), frame.begin());
  std::copy_n(request.begin(), echoLength, link.expectedEcho.begin());
  link.echoLength = static_cast<std::uint32_t>(echoLength);
  link.replyArrived = false;

  const bool sent = sendReport(link.device, frame);
  if (sent) awaitReply(link);
  link.echoLength = 0;
  require(sent, "厂家键盘未接受 VIA 消息。");
  require(link.replyArrived, "等待厂家 VIA 回读超时。");
}

void viaReply(ViaLink& link, const std::uint8_t* report, int length) {
  if (length != static_cast<int>(kViaReportLength)) return;
  if (link.echoLength == 0) return;
  if (!std::equal(link.expectedEcho.begin(), link.expectedEcho.begin() + link.echoLength, report))
    return;
  std::copy_n(report, kViaReportLength, link.reply.begin());
  link.replyArrived = true;
}

std::vector<std::uint8_t> readMap(ViaLink& link) {
  std::vector<std::uint8_t> keymap;
  keymap.reserve(kKeymapLength);
  for (int layer = 0; layer < kViaLayers; ++layer) {
    for (int row = 0; row < kViaRows; ++row) {
      for (int column = 0; column < kViaColumns; ++column) {
        const std::uint8_t request[] = {kGetKeycode, static_cast<std::uint8_t>(layer),
                                        static_cast<std::uint8_t>(row),
                                        static_cast<std::uint8_t>(column)};
        viaQuery(link, request, 4);
        keymap.push_back(link.reply[4]);
        keymap.push_back(link.reply[5]);
      }
    }
  }
  return keymap;
}

}  // namespace velto::firmware
