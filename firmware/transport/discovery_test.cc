/*
 * Runs the bus search, the port text, the wait, the identity query with its switch, and the string
 * compare against simulated keyboards. A test describes its keyboards as options, puts them on the
 * bus with start, calls the function and compares the failure text, the result and often the
 * simulated time between mark and sinceMark. The raw-HID tests also read the reports that reached
 * the wire, which shows how far a refused call got. The expected messages are spelled out here, so
 * rewording one in the code breaks its test.
 */
#include "firmware/transport/discovery.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "firmware/testing/sim_fixture.h"
#include "firmware/transport/bootloader.h"
#include "firmware/transport/process.h"

namespace velto::firmware {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::Sent;
using testing::wire;

// failureOf yields the text of the failure, and the cases expect "" where the call returns, so
// these must equal the texts passed to require byte for byte.
constexpr const char* kSeveral = "发现多把相关键盘或多个升级设备，已停止。";
constexpr const char* kMissing = "未识别到同一 USB 端口的目标键盘。";
constexpr const char* kNoPort = "无法取得 USB 物理端口。";

// ports is the path below the bus: keyboard(36, 2, {1, 4}) is found under the port text "2.1.4".
sim::KeyboardOptions keyboard(int revision, std::uint8_t bus, std::vector<std::uint8_t> ports) {
  sim::KeyboardOptions options;
  options.revision = revision;
  options.bus = bus;
  options.ports = std::move(ports);
  return options;
}

sim::KeyboardOptions inBootloader(sim::KeyboardOptions options) {
  options.startInBootloader = true;
  return options;
}

using FindDeviceTest = testing::SimBusTest;

TEST_F(FindDeviceTest, FindsTheOneKeyboardOrRefuses) {
  struct Case {
    const char* what;
    std::vector<sim::KeyboardOptions> keyboards;
    std::vector<sim::OtherDevice> others;
    std::uint16_t product;
    std::optional<std::string> port;
    bool allowMissing;
    std::optional<std::string> foundOn;  // port of the result ("" not asked), nullopt: null
    const char* failure;                 // "" when it returns
  };
  // The cases with two related devices expect kSeveral even where one of them sits on the
  // requested port or a missing device is allowed, because the count is checked before both.
  const Case cases[] = {
      {"the keyboard, any port", {keyboard(36, 2, {1, 4})}, {}, kApplicationProduct, {}, false, "2.1.4", ""},
      {"the keyboard on its port", {keyboard(36, 2, {1, 4})}, {}, kApplicationProduct, "2.1.4", false,
       "2.1.4", ""},
      {"the bootloader on its port", {inBootloader(keyboard(34, 1, {3}))}, {}, kBootloaderProduct, "1.3",
       false, "1.3", ""},
      {"another port, missing allowed", {keyboard(36, 2, {1, 4})}, {}, kApplicationProduct, "2.1", true,
       std::nullopt, ""},
      {"another port", {keyboard(36, 2, {1, 4})}, {}, kApplicationProduct, "2.1.5", false, std::nullopt,
       kMissing},
      {"the other mode, missing allowed", {keyboard(36, 1, {1})}, {}, kBootloaderProduct, {}, true,
       std::nullopt, ""},
      {"the other mode", {inBootloader(keyboard(36, 1, {1}))}, {}, kApplicationProduct, {}, false,
       std::nullopt, kMissing},
      {"a second keyboard elsewhere", {keyboard(36, 1, {1}), keyboard(35, 2, {7})}, {},
       kApplicationProduct, "1.1", false, std::nullopt, kSeveral},
      {"a bootloader elsewhere", {keyboard(36, 1, {1}), inBootloader(keyboard(35, 2, {7}))}, {},
       kApplicationProduct, "1.1", true, std::nullopt, kSeveral},
      {"a second one, looking for none", {keyboard(36, 1, {1}), keyboard(35, 2, {7})}, {},
       kBootloaderProduct, {}, true, std::nullopt, kSeveral},
      {"a foreign product of the vendor", {keyboard(36, 1, {2})}, {{kVendorId, 0x1234, 1, {3}}},
       kApplicationProduct, {}, false, "1.2", ""},
      {"other vendors' devices", {keyboard(36, 1, {2})}, {{0x046D, kApplicationProduct, 1, {3}},
                                                          {0x046D, kBootloaderProduct, 1, {4}}},
       kApplicationProduct, {}, false, "1.2", ""},
      {"no port path, none asked", {keyboard(36, 3, {})}, {}, kApplicationProduct, {}, false, "", ""},
      {"no port path, port asked", {keyboard(36, 3, {})}, {}, kApplicationProduct, "3.1", true,
       std::nullopt, kNoPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.keyboards, c.others);
    std::optional<std::string> foundOn;
    const std::string failure = failureOf([&] {
      // The reference lives inside the lambda, so it is given back before expectNothingHeld runs.
      DeviceRef device = findDevice(c.product, c.port, c.allowMissing);
      // An expected "" means that a device must come back but has no port path. topology would
      // throw for it, so "" is recorded instead; a null result leaves foundOn at nullopt.
      if (device) foundOn = c.foundOn && c.foundOn->empty() ? "" : topology(device.get());
    });
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(foundOn, c.foundOn);
    expectNothingHeld(c.what);
  }
}

TEST_F(FindDeviceTest, NeverReturnsAForeignProductOfTheVendor) {
  sim::KeyboardOptions unplugged = keyboard(36, 1, {2});
  unplugged.plugged = false;
  start({unplugged}, {{kVendorId, 0x1234, 1, {3}}});
  // The vendor's device with product 0x1234 is on the bus and is asked for by its own number. It
  // still gives null, because isRelated drops it before the product is compared.
  EXPECT_EQ(findDevice(0x1234, std::nullopt, true), nullptr);
  EXPECT_EQ(failureOf([] { findDevice(kApplicationProduct, std::nullopt, false); }), kMissing);
}

TEST_F(FindDeviceTest, FailsWhenTheBusCannotBeListed) {
  start({keyboard(36, 1, {2})});
  // With its folder gone the simulated bus cannot enumerate.
  const std::filesystem::path dir = bus().dir();
  std::filesystem::path away = dir;
  away += ".away";
  std::filesystem::rename(dir, away);
  const std::string failure = failureOf([] { findDevice(kApplicationProduct, std::nullopt, true); });
  // The folder goes back before the result is checked, so the bus has it again whatever the
  // outcome.
  std::filesystem::rename(away, dir);
  EXPECT_EQ(failure, "无法读取 USB 列表。");
}

TEST_F(FindDeviceTest, TopologyJoinsBusAndPortPath) {
  // The longest path has seven ports, one fewer than the buffer in topology holds. The 10 shows
  // that port numbers are written in decimal and not as single digits.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{1}, "5.1"}, {{1, 4}, "5.1.4"}, {{10, 2, 3, 4, 5, 6, 7}, "5.10.2.3.4.5.6.7"}};
  for (const auto& [ports, identity] : cases) {
    start({keyboard(36, 5, ports)});
    DeviceRef device = findDevice(kApplicationProduct, std::nullopt, false);
    EXPECT_EQ(topology(device.get()), identity);
    device.reset();
  }
}

using WaitDeviceTest = testing::SimBusTest;

TEST_F(WaitDeviceTest, ReturnsWithinAPollOfTheDeviceAppearing) {
  sim::KeyboardOptions options = keyboard(36, 1, {2});
  options.plugged = false;
  options.delays.replug = 3s;
  start({options});
  // The device comes back 3 s after this call, so the mark is set right behind it and the times
  // below count from the same moment.
  bus().plug();
  mark();
  DeviceRef device = waitDevice(kApplicationProduct, "1.2", 35.0);
  ASSERT_NE(device, nullptr);
  EXPECT_GE(sinceMark(), 3s);
  // waitDevice looks every 0.2 s, so a device that is back at 3 s is seen no later than 3.2 s.
  EXPECT_LE(sinceMark(), 3.2s);
}

TEST_F(WaitDeviceTest, FailsAtTheDeadline) {
  // The keyboard stays in application mode on the right port, so the search for the bootloader
  // keeps coming back null until the time is up.
  start({keyboard(36, 1, {2})});
  mark();
  EXPECT_EQ(failureOf([] { waitDevice(kBootloaderProduct, "1.2", 35.0); }),
            "等待同一 USB 端口的键盘超时。请保留当前连线和备份。");
  EXPECT_GE(sinceMark(), 35s);
  // The deadline is tested after each sleep, so the wait can overrun by at most one poll of 0.2 s.
  EXPECT_LE(sinceMark(), 35.2s);
}

TEST_F(WaitDeviceTest, StopsAtOnceOnASecondRelatedDevice) {
  start({keyboard(36, 1, {2}), keyboard(36, 1, {3})});
  mark();
  EXPECT_EQ(failureOf([] { waitDevice(kBootloaderProduct, "1.2", 35.0); }), kSeveral);
  // No simulated time passes, because the failure leaves waitDevice on the first look, before its
  // first sleep.
  EXPECT_EQ(sinceMark(), 0s);
}

// --- raw HID -----------------------------------------------------------------

constexpr const char* kNoIdentity = "Velto 未返回办公固件身份。";

// One call of applicationFor with what it must leave behind. queried and switched tell which of
// the two reports have to appear on the wire, so a refusal is also checked for the step at which
// it happened.
struct HidCase {
  const char* what;
  sim::ApplicationLook look;
  int revision;  // of the flash
  bool enterBootloader;
  int expectedRevision;
  const char* failure;  // "" when it answers
  int answer;
  bool queried;
  bool switched;
};

sim::ApplicationLook look(sim::IdentityReply reply) {
  sim::ApplicationLook look;
  look.identityReply = reply;
  return look;
}

// Sets the reported revision apart from the one in the flash and can replace the product string,
// so that the two identities contradict each other.
sim::ApplicationLook reporting(int revision, std::optional<std::string> product = std::nullopt) {
  sim::ApplicationLook look;
  look.reportedRevision = revision;
  look.productString = std::move(product);
  return look;
}

sim::ApplicationLook product(std::string text) {
  sim::ApplicationLook look;
  look.productString = std::move(text);
  return look;
}

sim::ApplicationLook interfaces(int count) {
  sim::ApplicationLook look;
  look.rawHidInterfaces = count;
  return look;
}

using ApplicationForTest = testing::SimBusTest;

TEST_F(ApplicationForTest, AnswersAndSwitchesOnlyWhatItMay) {
  // Refusals over the interface count or the product string come before the query, hence queried
  // is false there. Refusals over the revision need the reply first, so the query is on the wire
  // but the switch is not. The "no OFFICE" case asks for the switch to show that an unidentified
  // keyboard never gets it.
  const HidCase cases[] = {
      {"revision 36", {}, 36, false, 0, "", 36, true, false},
      {"revision 33, factory product", {}, 33, false, 0, "", 33, true, false},
      {"switch 34, any upgradeable", {}, 34, true, 0, "", 34, true, true},
      {"switch 35, any upgradeable", {}, 35, true, 0, "", 35, true, true},
      {"switch 34, expected 34", {}, 34, true, 34, "", 34, true, true},
      {"switch 36, expected 36", {}, 36, true, 36, "", 36, true, true},
      {"switch 36, any upgradeable", {}, 36, true, 0, "此构建不在升级名单中。", 0, true, false},
      {"switch 34, expected 35", {}, 34, true, 35, "此构建不在升级名单中。", 0, true, false},
      {"36 says RP63", reporting(36, "RP63"), 36, false, 0, "USB 产品与固件标识不匹配。", 0, true, false},
      {"33 says Velto", reporting(33, "Velto"), 33, false, 0, "USB 产品与固件标识不匹配。", 0, true, false},
      {"unknown product", product("Keyboard"), 36, false, 0, "USB 产品与目标硬件不符。", 0, false, false},
      {"product with extra text", product("Velto "), 36, false, 0, "USB 产品与目标硬件不符。", 0, false, false},
      {"two raw-HID interfaces", interfaces(2), 36, false, 0, "Velto 专用接口数量异常。", 0, false, false},
      {"no reply", look(sim::IdentityReply::none), 36, false, 0, kNoIdentity, 0, true, false},
      {"31-byte reply", look(sim::IdentityReply::short31), 36, false, 0, kNoIdentity, 0, true, false},
      {"64-byte reply", look(sim::IdentityReply::long64), 36, false, 0, kNoIdentity, 0, true, false},
      {"wrong marker", look(sim::IdentityReply::wrongMarker), 36, false, 0, kNoIdentity, 0, true, false},
      {"no OFFICE", look(sim::IdentityReply::noOffice), 36, true, 0, kNoIdentity, 0, true, false},
  };
  // Both reports are 33 bytes long: the leading 0 is the report number that hidapi expects, and 32
  // bytes of payload follow. The query is all zeros.
  const std::vector<std::uint8_t> query(33, 0x00);
  std::vector<std::uint8_t> bootSwitch(33, 0x00);
  // The payload starts at byte 1, so the command 0x03 lands there and "BOOT" fills bytes 2 to 5.
  bootSwitch[1] = 0x03;
  std::copy_n("BOOT", 4, bootSwitch.begin() + 2);

  for (const HidCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::KeyboardOptions options = keyboard(c.revision, 1, {1});
    options.application = c.look;
    start({options});
    mark();
    // Stays 0 when applicationFor throws, since the assignment is then never reached; that is why
    // the refused cases expect the answer 0.
    int answer = 0;
    EXPECT_EQ(failureOf([&] { answer = applicationFor(c.enterBootloader, c.expectedRevision); }), c.failure);
    EXPECT_EQ(answer, c.answer);
    if (std::string(c.failure) == kNoIdentity) {
      EXPECT_GE(sinceMark(), 1.5s);
      // 1.5 s is 37.5 slices of 40 ms, so the bound leaves room for a last slice that runs past
      // the limit.
      EXPECT_LE(sinceMark(), 1.6s);
    }

    std::vector<Sent> expected;
    if (c.queried) expected.push_back({true, 0, 0, query});
    if (c.switched) expected.push_back({true, 0, 0, bootSwitch});
    // Stops the test on a different number of reports, because the loop below indexes the wire by
    // the expected count.
    ASSERT_EQ(wire().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(wire()[i].bytes, expected[i].bytes) << i;
    EXPECT_EQ(bus().status().counters.count("bootSwitch"), c.switched ? 1u : 0u);
    expectNothingHeld(c.what);
  }
}

TEST_F(ApplicationForTest, SwitchBringsTheBootloaderOnTheSamePort) {
  sim::KeyboardOptions options = keyboard(34, 2, {1, 4});
  // With this delay the bootloader is not there at once, so waitDevice has to go through polls
  // that find nothing before it succeeds.
  options.delays.toBootloader = 2s;
  start({options});
  EXPECT_EQ(applicationFor(true, 0), 34);
  DeviceRef bootloader = waitDevice(kBootloaderProduct, "2.1.4", 35.0);
  EXPECT_EQ(topology(bootloader.get()), "2.1.4");
}

TEST_F(ApplicationForTest, RefusesAQueryTheKeyboardDidNotTake) {
  start({keyboard(36, 1, {1})});
  bus().arm({sim::FaultKind::fail, sim::Channel::hid, 1, std::nullopt});
  // The failed send ends the call before awaitIdentity, so the message is the one for the query
  // and not the one for a missing reply.
  EXPECT_EQ(failureOf([] { applicationFor(false, 0); }), "Velto 未接受版本查询。");
}

TEST_F(ApplicationForTest, RefusesWhenNoKeyboardRunsItsFirmware) {
  // In bootloader mode there is no raw-HID interface. A count of 0 fails the same check as a count
  // of 2 and gives the same message.
  start({inBootloader(keyboard(36, 1, {1}))});
  EXPECT_EQ(failureOf([] { applicationFor(false, 0); }), "Velto 专用接口数量异常。");
  EXPECT_TRUE(wire().empty());
}

TEST_F(ApplicationForTest, RefusesAnInterfaceItMayNotOpen) {
  sim::KeyboardOptions options = keyboard(34, 1, {1});
  options.application.hidOpenRefused = true;
  start({options});
  EXPECT_EQ(failureOf([] { applicationFor(true, 0); }), "无法访问 Velto 通讯接口。");
  // The open comes after the product check and before the query, so a refused open leaves the wire
  // empty although the switch was asked for.
  EXPECT_TRUE(wire().empty());
  expectNothingHeld("a refused open");
}

TEST_F(ApplicationForTest, NeedsTheDeviceService) {
  start({keyboard(36, 1, {1})});
  unsetenv("VELTO_SIM_DIR");  // the HID stand-in cannot start without its bus
  EXPECT_EQ(failureOf([] { applicationFor(false, 0); }), "无法打开 macOS 设备服务。");
}

// --- bootloader strings ---------------------------------------------------------

using UsbStringTest = testing::SimBusTest;

TEST_F(UsbStringTest, MatchesOnlyTheExactText) {
  sim::KeyboardOptions options = inBootloader(keyboard(36, 1, {1}));
  start({options});
  DeviceRef device = findDevice(kBootloaderProduct, std::nullopt, false);
  attachDfu(device.get());
  libusb_device_descriptor descriptor{};
  // Has to succeed before going on, since the cases below take their string indexes from this
  // descriptor.
  ASSERT_EQ(libusb_get_device_descriptor(device.get(), &descriptor), 0);
  device.reset();
  struct Case {
    std::uint8_t index;
    const char* expected;
    bool matches;
  };
  // The texts one character short and one character long show that neither a prefix nor an
  // extension of the real string is accepted.
  const Case cases[] = {
      {descriptor.iManufacturer, "Westberry Tech.", true},
      {descriptor.iProduct, "WB Device in DFU Mode", true},
      {descriptor.iManufacturer, "Westberry Tech", false},
      {descriptor.iManufacturer, "Westberry Tech.x", false},
      {descriptor.iManufacturer, "", false},
      {descriptor.iProduct, "Westberry Tech.", false},
      {200, "Westberry Tech.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(usbString(c.index, c.expected), c.matches) << c.expected;
  closeDfu();
  // closeDfu has run, so this covers the early return for a null handle, with an index and a text
  // that matched before.
  EXPECT_FALSE(usbString(descriptor.iManufacturer, "Westberry Tech.")) << "without an open bootloader";
}

}  // namespace
}  // namespace velto::firmware
