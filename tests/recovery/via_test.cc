// The VIA keymap check and restore against the simulated factory keyboard,
// with what goes over the wire recorded.
#include <gtest/gtest.h>
#include <hidapi.h>
#include <libusb.h>

#include "firmware/recovery/via.h"
#include "firmware/testing/sim_fixture.h"
#include "firmware/transport/failure.h"
#include "tests/recovery/recovery_fixture.h"

namespace {
// While set, replies to get-keycode requests repeat only the first three
// request bytes (the column byte is changed on its way back).
bool breakKeycodeEcho = false;
}  // namespace

// With the linker's --wrap option for `hid_read_timeout`, calls to it land in
// `__wrap_hid_read_timeout`, and the `__real_` name reaches the library's function. C linkage
// keeps both names exactly as the linker expects them.
extern "C" int __real_hid_read_timeout(hid_device* device, unsigned char* data, size_t length,
                                       int milliseconds);
extern "C" int __wrap_hid_read_timeout(hid_device* device, unsigned char* data, size_t length,
                                       int milliseconds) {
  const int read = __real_hid_read_timeout(device, data, length, milliseconds);
  // The length is tested first, so a timeout or an error never has its buffer looked at. The XOR
  // always changes the column byte, 0x00 to 0x40 for example, and leaves the three bytes before it
  // intact.
  if (breakKeycodeEcho && read == 32 && data[0] == 0x04) data[3] ^= 0x40;
  return read;
}

namespace velto::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using firmware::testing::failureOf;
using firmware::testing::wire;

// The set-keycode messages sent, without the report-ID byte and padding.
std::vector<Bytes> setMessages() {
  std::vector<Bytes> sent;
  for (const auto& message : wire()) {
    // A full frame is the report ID and 32 bytes, 33 in all, and the command follows the ID. The
    // size test comes first and also keeps the copied range in bounds. The six bytes kept are
    // command, layer, row, column and the keycode, high byte first.
    if (message.hid && message.bytes.size() == 33 && message.bytes[1] == 0x05) {
      sent.emplace_back(message.bytes.begin() + 1, message.bytes.begin() + 7);
    }
  }
  return sent;
}

// These tests call the VIA functions directly and not through `recover`, so the fixture itself
// provides the libusb context and the port that they take from the process state.
class ViaTest : public RecoveryFixture {
 protected:
  void SetUp() override {
    RecoveryFixture::SetUp();
    // The wire log and the echo switch are shared by the whole program; what an earlier test left
    // would be counted in this one.
    wire().clear();
    breakKeycodeEcho = false;
  }
  void TearDown() override {
    breakKeycodeEcho = false;
    // Null when the test opened no context or its loop has already closed it. The check matters
    // because libusb takes null to mean its default context.
    if (firmware::process().bus != nullptr) libusb_exit(firmware::process().bus);
    RecoveryFixture::TearDown();
  }

  sim::Bus factoryKeyboard(const std::function<void(sim::KeyboardOptions&)>& change = {}) {
    sim::KeyboardOptions options;
    options.revision = 35;
    options.factory = true;
    // `change` comes after the defaults, so a row can override any of them, even `factory`.
    if (change) change(options);
    sim::Bus bus = makeBus({options});
    libusb_context* context = nullptr;
    EXPECT_EQ(libusb_init(&context), 0);
    // The context now belongs to the process state. TearDown closes it; a test that makes several
    // keyboards has to close each one itself before the next.
    firmware::process().bus = context;
    firmware::process().port = "1.1";
    return bus;
  }
};

TEST_F(ViaTest, FactoryValueOnAFactoryMapSendsNoSetMessage) {
  sim::Bus bus = factoryKeyboard();
  EXPECT_EQ(failureOf([] { firmware::configureVia(false); }), "");
  EXPECT_TRUE(setMessages().empty());
  EXPECT_EQ(bus.keymap(), sim::factoryKeymap());
  // Five layers of 12 keys are 60 keys, so 120 requests read the map twice over even though
  // nothing needs changing.
  EXPECT_EQ(bus.status().counters.count("viaGetKeycode"), 120u);
  EXPECT_EQ(bus.resources().handlesOpen(), 0u);
}

TEST_F(ViaTest, BootKeySendsExactlyTheTwoSetMessages) {
  sim::Bus bus = factoryKeyboard();
  EXPECT_EQ(failureOf([] { firmware::configureVia(true); }), "");
  // Layer 1 goes before layer 3, both for row 0, column 1, and no other key is sent.
  EXPECT_EQ(setMessages(), (std::vector<Bytes>{{0x05, 0x01, 0x00, 0x01, 0x7C, 0x00},
                                               {0x05, 0x03, 0x00, 0x01, 0x7C, 0x00}}));
  Bytes expected = sim::factoryKeymap();
  // Only the high bytes change, from 0x7E to 0x7C; the low byte is 0x00 in both keycodes.
  expected[26] = expected[74] = 0x7C;
  EXPECT_EQ(bus.keymap(), expected);
}

TEST_F(ViaTest, BootKeyLeftOnLayerOneIsNormalised) {
  sim::Bus bus = factoryKeyboard();
  // The state after a run that stopped with one key still changed. The boot key is the one foreign
  // value accepted at this position; KeymapRefusals covers others.
  bus.setKeycode(1, 0, 1, 0x7C00);
  EXPECT_EQ(failureOf([] { firmware::configureVia(false); }), "");
  // One message, because layer 3 already holds the factory keycode and is not written again.
  EXPECT_EQ(setMessages(), (std::vector<Bytes>{{0x05, 0x01, 0x00, 0x01, 0x7E, 0x00}}));
  EXPECT_EQ(bus.keymap(), sim::factoryKeymap());
}

TEST_F(ViaTest, KeymapRefusalsWriteNothing) {
  struct Case {
    int layer, row, column;
    std::uint16_t keycode;
    std::string failure;
  };
  const std::string fnKey = "Fn 层的左上键与原始备份不匹配。";
  const std::string digest = "厂家键位与已核准的实机备份不一致，保留现有键位。";
  // The first six rows put a wrong keycode on one of the two Fn keys, the last three change some
  // other key. The very last puts a valid Fn keycode one column too far left, so the position
  // counts as well as the value.
  const std::vector<Case> cases = {
      {1, 0, 1, 0x7E01, fnKey}, {1, 0, 1, 0x7D00, fnKey}, {1, 0, 1, 0x0000, fnKey},
      {3, 0, 1, 0x7E01, fnKey}, {3, 0, 1, 0x7D00, fnKey}, {3, 0, 1, 0x0000, fnKey},
      {0, 0, 0, 0x00FF, digest}, {4, 1, 5, 0x00FF, digest}, {1, 0, 0, 0x7E00, digest},
  };
  for (const Case& c : cases) {
    wire().clear();
    // Resetting the process state also drops the clock, so it is set again before the keyboard is
    // created.
    firmware::process() = firmware::Process{};
    firmware::process().clock = &clock_;
    sim::Bus bus = factoryKeyboard();
    bus.setKeycode(c.layer, c.row, c.column, c.keycode);
    const Bytes before = bus.keymap();
    // Guards the row itself: if the change had no effect, the refusal below would be tested
    // against an intact map.
    ASSERT_NE(before, sim::factoryKeymap());
    for (bool bootKey : {false, true}) {
      EXPECT_EQ(failureOf([&] { firmware::configureVia(bootKey); }), c.failure)
          << c.layer << "/" << c.row << "/" << c.column << " " << std::hex << c.keycode;
    }
    EXPECT_TRUE(setMessages().empty());
    EXPECT_EQ(bus.keymap(), before);
    libusb_exit(firmware::process().bus);
    // Set to null so that TearDown does not close the same context a second time.
    firmware::process().bus = nullptr;
  }
}

TEST_F(ViaTest, KeyboardThatIsNotTheKnownFactoryBuildFails) {
  struct Case {
    const char* name;
    std::function<void(sim::KeyboardOptions&)> change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"protocol 0x000B", [](auto& o) { o.application.viaProtocol = 0x000B; }, "厂家 VIA 协议与备份不符。"},
      {"protocol 0x000D", [](auto& o) { o.application.viaProtocol = 0x000D; }, "厂家 VIA 协议与备份不符。"},
      {"VIA firmware 2", [](auto& o) { o.application.viaFirmwareVersion = 2; },
       "厂家主控的 VIA 固件标识与备份不符。"},
      {"four layers", [](auto& o) { o.application.viaLayers = 4; }, "厂家层数不匹配。"},
      {"two raw-HID interfaces", [](auto& o) { o.application.rawHidInterfaces = 2; },
       "未找到唯一的厂家 VIA 接口。"},
      {"optimized firmware", [](auto& o) { o.factory = false; }, "重启后的键盘未返回厂家产品标识 RP63。"},
      {"not on the port", [](auto& o) { o.ports = {2}; },
       "等待同一 USB 端口的键盘超时。请保留当前连线和备份。"},
  };
  for (const Case& c : cases) {
    wire().clear();
    firmware::process() = firmware::Process{};
    firmware::process().clock = &clock_;
    sim::Bus bus = factoryKeyboard(c.change);
    // The boot key is asked for because on a good keyboard that sends two set messages. An empty
    // list therefore shows that the checks come before the first write.
    EXPECT_EQ(failureOf([] { firmware::configureVia(true); }), c.failure) << c.name;
    EXPECT_TRUE(setMessages().empty()) << c.name;
    EXPECT_EQ(bus.resources().handlesOpen(), 0u) << c.name;
    libusb_exit(firmware::process().bus);
    firmware::process().bus = nullptr;
  }
}

// The VIA interface of a keyboard that has just restarted: its hidraw node,
// and udev's access to it, come some time after the USB device. They are
// waited for within the 60 s the restart may take, and no longer.
TEST_F(ViaTest, InterfaceThatComesAfterTheUsbDeviceIsWaitedForWithinTheRestartBudget) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<void(sim::KeyboardOptions&)> change;
    std::string failure;
    // The lower bound shows that the wait really lasted, the upper one that it ended within 400 ms
    // of the event or the deadline. Two zeros mean that no virtual time may pass at all.
    milliseconds atLeast, atMost;  // virtual time configureVia takes
  };
  const std::vector<Case> cases = {
      {"hidraw node after 3 s", [](auto& o) { o.delays.hidraw = milliseconds(3000); }, "", milliseconds(3000),
       milliseconds(3400)},
      {"access after 5 s", [](auto& o) { o.delays.hidrawAccess = milliseconds(5000); }, "", milliseconds(5000),
       milliseconds(5400)},
      {"node after 20 s, access after 59 s",
       [](auto& o) {
         o.delays.hidraw = milliseconds(20000);
         o.delays.hidrawAccess = milliseconds(59000);
       },
       "", milliseconds(59000), milliseconds(59400)},
      {"node after 61 s", [](auto& o) { o.delays.hidraw = milliseconds(61000); }, "未找到唯一的厂家 VIA 接口。",
       milliseconds(60000), milliseconds(60400)},
      {"no VIA interface", [](auto& o) { o.application.rawHidInterfaces = 0; }, "未找到唯一的厂家 VIA 接口。",
       milliseconds(60000), milliseconds(60400)},
      {"never to be opened", [](auto& o) { o.application.hidOpenRefused = true; }, "无法打开厂家 VIA 接口。",
       milliseconds(60000), milliseconds(60400)},
      // Two interfaces do not go away by waiting.
      {"two raw-HID interfaces", [](auto& o) { o.application.rawHidInterfaces = 2; },
       "未找到唯一的厂家 VIA 接口。", milliseconds(0), milliseconds(0)},
  };
  for (const Case& c : cases) {
    wire().clear();
    firmware::process() = firmware::Process{};
    firmware::process().clock = &clock_;
    sim::Bus bus = factoryKeyboard(c.change);
    // Plugging in again starts the delays afresh, and both count from this moment: node after 20 s
    // with access after 59 s takes 59 s in all, not 79 s.
    bus.unplug();
    bus.plug();  // the restart after the factory program was written
    const auto start = clock_.uptime();
    EXPECT_EQ(failureOf([] { firmware::configureVia(false); }), c.failure) << c.name;
    const auto took = clock_.uptime() - start;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LE(took, c.atMost) << c.name;
    EXPECT_EQ(bus.keymap(), sim::factoryKeymap()) << c.name;
    EXPECT_EQ(bus.resources().handlesOpen(), 0u) << c.name;
    libusb_exit(firmware::process().bus);
    firmware::process().bus = nullptr;
  }
}

TEST_F(ViaTest, ReplyRepeatingOnlyThreeBytesTimesOut) {
  sim::Bus bus = factoryKeyboard();
  breakKeycodeEcho = true;
  const auto start = clock_.uptime();
  EXPECT_EQ(failureOf([] { firmware::configureVia(false); }), "等待厂家 VIA 回读超时。");
  const auto waited = clock_.uptime() - start;
  // The altered reply is dropped and the wait goes on to its limit. The single request counted
  // below shows that it is not sent again in the meantime.
  EXPECT_GE(waited, std::chrono::milliseconds(1600));
  EXPECT_LT(waited, std::chrono::milliseconds(1700));
  EXPECT_EQ(bus.status().counters.count("viaGetKeycode"), 1u);
}

TEST_F(ViaTest, RequestsBeyondTheFrameAreRefusedBeforeSending) {
  // The link has no device behind it, so each refusal has to come before any attempt to send.
  firmware::ViaLink link;
  const Bytes tooLong(33, 0x04);
  const Bytes request{0x04, 0x00, 0x00, 0x00};
  const Bytes nine(9, 0x04);
  // The three calls break different limits: a request over 32 bytes, an echo of nine bytes that
  // the request itself could supply, and an echo of five bytes from a request of only four.
  EXPECT_EQ(failureOf([&] { firmware::viaQuery(link, tooLong, 1); }), "VIA 消息超出边界。");
  EXPECT_EQ(failureOf([&] { firmware::viaQuery(link, nine, 9); }), "VIA 消息超出边界。");
  EXPECT_EQ(failureOf([&] { firmware::viaQuery(link, request, 5); }), "VIA 消息超出边界。");
  EXPECT_TRUE(wire().empty());
}

TEST_F(ViaTest, ReplyAcceptance) {
  struct Case {
    const char* name;
    std::uint32_t echoLength;
    Bytes report;
    bool accepted;
  };
  Bytes reply(32, 0);
  reply[0] = 0x04, reply[1] = 0x01, reply[2] = 0x00, reply[3] = 0x01, reply[4] = 0x7E;
  // The variants differ from the good reply in one respect each, so a row shows which condition
  // rejected it. The 64-byte one is the same reply padded with zeros, wrong in length alone.
  Bytes otherColumn = reply;
  otherColumn[3] = 0x02;
  Bytes longer = reply;
  longer.resize(64);
  const std::vector<Case> cases = {
      {"matching reply", 4, reply, true},
      {"late reply to another key", 4, otherColumn, false},
      {"31 bytes", 4, Bytes(reply.begin(), reply.end() - 1), false},
      {"64 bytes", 4, longer, false},
      {"no request waiting", 0, reply, false},
  };
  for (const Case& c : cases) {
    firmware::ViaLink link;
    link.expectedEcho = {0x04, 0x01, 0x00, 0x01};
    // With a length of 0 no request is waiting. Comparing zero bytes would match anything, so this
    // has to be refused explicitly.
    link.echoLength = c.echoLength;
    firmware::viaReply(link, c.report.data(), static_cast<int>(c.report.size()));
    EXPECT_EQ(link.replyArrived, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(link.reply[4], 0x7E);
    }
  }
  firmware::ViaLink link;
  link.echoLength = 1;
  // A failed hidapi read reports -1. A request is waiting here, so the negative length alone must
  // cause the refusal.
  firmware::viaReply(link, reply.data(), -1);
  EXPECT_FALSE(link.replyArrived);
}

}  // namespace
}  // namespace velto::testing
