/*
 * Checks liveReport() on hand-built states, with no runtime, thread or device involved. The
 * helpers build a healthy device, state or settings, and each test changes just the members it is
 * about. One table covers which help link and reason win when several conditions hold; the other
 * tests cover the copied fields and the answers given without a state.
 */
#include "service/live_report.h"

#include <gtest/gtest.h>

namespace velto::service {
namespace {

using json = Json;

// Only the grab and its detail vary; the remaining members are fixed so that the exact JSON can be
// compared below.
live::DeviceState device(std::string grab, std::string detail = {}) {
  live::DeviceState device;
  device.node = 1;
  device.devnode = "/dev/input/event7";
  device.name = "Velto Keyboard";
  device.keyboard = "/sys/devices/usb1/1-1";
  device.revision = 35;
  device.via = true;
  device.grab = std::move(grab);
  device.detail = std::move(detail);
  return device;
}

// Enabled, running and on uinput, so that whatever a report complains about comes from the devices
// or from what a test changes afterwards.
live::LiveState running(std::vector<live::DeviceState> devices) {
  live::LiveState state;
  state.enabled = state.running = true;
  state.output = "uinput";
  state.devices = std::move(devices);
  state.profile = "office";
  return state;
}

live::LiveSettings asking(bool enabled, std::string profile = "office", std::string programName = {}) {
  live::LiveSettings settings;
  settings.enabled = enabled;
  settings.profile = std::move(profile);
  settings.programName = std::move(programName);
  return settings;
}

TEST(LiveReport, LinksTheHelpForWhatKeepsTheMostFromWorking) {
  // Enabled but not running, with an output error: the error text itself becomes the reason, and
  // the output help comes before anything about devices.
  auto noOutput = running({});
  noOutput.running = false;
  noOutput.output = "";
  noOutput.outputError = "/dev/uinput 无法打开（权限不足），且当前会话不是 X11。";
  // The runtime works here, so the reason stays empty, yet the output error still earns the help
  // link.
  auto xtest = running({device("grabbed")});
  xtest.output = "xtest";
  xtest.outputError = "/dev/uinput 无法打开（权限不足）";
  // The device list is empty as well, which shows that the firmware tool's reason comes before "no
  // keyboard found".
  auto firmware = running({});
  firmware.firmwareBusy = true;
  // The denied device would earn a link if the link were on; being off suppresses it.
  auto off = running({device("denied")});
  off.enabled = false;
  struct Case {
    const char* what;
    live::LiveState state;
    json help;
    const char* reasonHas;  // "" when there is nothing to explain
  };
  // The order matters where two conditions meet: "denied before busy" lists the busy device first
  // and still expects the denied help, so the choice follows severity and not the device order.
  const Case cases[] = {
      {"all well", running({device("grabbed")}), nullptr, ""},
      {"no keyboard", running({}), nullptr, "没有找到"},
      {"a key held at the start", running({device("waiting")}), nullptr, "尚未接管"},
      {"no output at all", noOutput, std::string(helpOutput), "/dev/uinput"},
      {"the node denied", running({device("grabbed"), device("denied", "EACCES")}), std::string(helpDenied), ""},
      {"another grabber", running({device("busy", "EBUSY")}), std::string(helpBusy), "尚未接管"},
      {"denied before busy", running({device("busy"), device("denied")}), std::string(helpDenied), "尚未接管"},
      {"the firmware tool", firmware, std::string(helpFirmware), "固件工具"},
      {"XTest in place of uinput", xtest, std::string(helpOutput), ""},
      {"the link off", off, nullptr, "已关闭"},
  };
  for (const auto& c : cases) {
    // The settings always ask for an enabled link, so the "link off" row also shows that the
    // state's own switch decides.
    auto report = liveReport(&c.state, asking(true), "");
    EXPECT_EQ(report["help"], c.help) << c.what;
    auto reason = report["reason"].get<std::string>();
    if (*c.reasonHas) {
      EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << c.what << ": " << reason;
    } else {
      EXPECT_EQ(reason, "") << c.what;
    }
  }
}

TEST(LiveReport, TellsEachDeviceAndWhatTheRuntimeDid) {
  auto state = running({device("grabbed"), device("busy", "另一个程序正在独占这个设备（EBUSY）")});
  // An empty optional, to be seen as null in the second device's JSON.
  state.devices[1].revision.reset();
  state.lastControl = "k3";
  state.presses = 4;
  state.programStep = "我的程序 2/3";
  state.profile = "coding";
  auto report = liveReport(&state, asking(true, "office", "我的程序"), "");
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["output"], "uinput");
  // The state says "coding" and the settings say "office": the report follows the state. The
  // program's name has no counterpart there and comes from the settings.
  EXPECT_EQ(report["profile"], "coding");
  EXPECT_EQ(report["last_control"], "k3");
  EXPECT_EQ(report["presses"], 4);
  EXPECT_EQ(report["program"], "我的程序");
  EXPECT_EQ(report["program_step"], "我的程序 2/3");
  ASSERT_EQ(report["devices"].size(), 2u);
  EXPECT_EQ(report["devices"][0],
            json({{"name", "Velto Keyboard"}, {"node", "/dev/input/event7"}, {"firmware_revision", 35}, {"via", true},
                  {"grab", "grabbed"}, {"detail", ""}}));
  EXPECT_EQ(report["devices"][1]["firmware_revision"], nullptr);
  EXPECT_EQ(report["devices"][1]["detail"], "另一个程序正在独占这个设备（EBUSY）");
}

// All these calls pass a null state. A given reason is reported as it is; with an empty one the
// asked switch decides between "starting" and "off".
TEST(LiveReport, ARuntimeThatNeverRunsSaysWhyAndKeepsWhatTheSettingsAsk) {
  auto asked = asking(true, "meeting");
  auto report = liveReport(nullptr, asked, "测试环境（R63_TEST_NO_HARDWARE）不接管键盘。");
  EXPECT_EQ(report["enabled"], true);
  EXPECT_EQ(report["running"], false);
  EXPECT_EQ(report["profile"], "meeting");
  EXPECT_EQ(report["devices"], json::array());
  EXPECT_EQ(report["help"], nullptr);
  EXPECT_NE(report["reason"].get<std::string>().find("R63_TEST_NO_HARDWARE"), std::string::npos);
  // Up, but no state reported yet.
  EXPECT_EQ(liveReport(nullptr, asked, "")["reason"], "实时连接正在启动。");
  EXPECT_EQ(liveReport(nullptr, asking(false), "")["reason"], "实时连接已关闭。");
}

}  // namespace
}  // namespace velto::service
