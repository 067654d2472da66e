// The bundled velto-core with its live link on, against the simulated
// keyboard shown through a umockdev test bed: the system's libudev, libevdev
// and hidapi find the keyboard, read its keymap and grab its nodes, and the
// virtual keyboard is made through the test bed's /dev/uinput. A control
// pressed on the keyboard sends what the settings bind to it.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <nlohmann/json.hpp>

#include "service/testing/http_client.h"
#include "service/testing/service_process.h"
#include "tests/real_usb/real_usb.h"

namespace {

using namespace std::chrono_literals;
using namespace velto;
using nlohmann::json;

const std::filesystem::path corePath = VELTO_CORE_PATH;

// Key events (EV_KEY) the service wrote to its virtual keyboard, as
// "+CODE" and "-CODE".
std::vector<std::string> keysWritten(const sim::umockdev::Testbed& testbed) {
  std::vector<std::string> keys;
  for (const auto& event : testbed.uinputEvents()) {
    if (event.type == EV_KEY && event.value != 2) keys.push_back((event.value ? "+" : "-") + std::to_string(event.code));
  }
  return keys;
}

// What the service wrote to standard error so far, never waiting for more.
std::string errorsSoFar(int fd) {
  std::string all;
  pollfd ready{fd, POLLIN, 0};
  char buffer[4096];
  while (::poll(&ready, 1, 0) == 1) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

template <typename Done>
bool awaitTrue(Done done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// velto-core on `settings`, beside the simulated keyboard of `world`, with
// no display: uinput alone, as on a console.
struct LiveCore {
  LiveCore(velto::testing::RealUsbWorld& world, const std::string& settings)
      : process(corePath, {"--shell", "--parent", std::to_string(getpid())}, written(world, settings),
                world.environment({"DISPLAY=", "WAYLAND_DISPLAY="})) {}

  static std::filesystem::path written(velto::testing::RealUsbWorld& world, const std::string& settings) {
    auto config = world.data().parent_path() / "settings.json";
    std::ofstream(config) << settings;
    return config;
  }

  bool started() { return process.readEntry(port, token); }

  // Asks for the live report, kept in `live`, until `wanted` holds for it.
  template <typename Wanted>
  bool liveUntil(Wanted wanted, std::chrono::milliseconds limit = 10s) {
    return awaitTrue([&] {
      auto reply = service::callApi(port, token, "live", "{}");
      if (!reply || reply->status != 200) return false;
      live = json::parse(reply->body)["live"];
      return wanted();
    }, limit);
  }

  // SIGTERM, then the exit status.
  int stop() {
    kill(process.pid(), SIGTERM);
    return process.wait();
  }

  service::ServiceProcess process;
  int port = 0;
  std::string token;
  json live;
};

TEST(VeltoCoreLive, AControlPressedOnTheKeyboardSendsItsBindingUntilSigtermReleasesIt) {
  velto::testing::RealUsbWorld world(sim::KeyboardOptions{});
  LiveCore core(world, R"({"keyboard_live":{"enabled":true},
                              "bindings":{"office":{"k3":"key:Ctrl+K"},"coding":{"k3":"key:F5"}}})");
  ASSERT_TRUE(core.started()) << errorsSoFar(core.process.err());
  const json& live = core.live;
  auto grabbed = [&] {
    for (const auto& device : live["devices"])
      if (device["grab"] == "grabbed") return live["running"] == true;
    return false;
  };
  ASSERT_TRUE(core.liveUntil(grabbed)) << live << errorsSoFar(core.process.err());
  EXPECT_EQ(live["output"], "uinput");
  EXPECT_EQ(live["help"], nullptr);
  // The firmware's identity reply comes in after the grab, off the key path.
  EXPECT_TRUE(core.liveUntil([&] { return grabbed() && live["devices"][0]["firmware_revision"] == 36; })) << live;

  // k3 sits at row 0, column 3. Pressed and released: the chord.
  ASSERT_TRUE(world.bus().press(0, 3));
  ASSERT_TRUE(world.bus().release(0, 3));
  const std::vector<std::string> chord = {"+" + std::to_string(KEY_LEFTCTRL), "+" + std::to_string(KEY_K),
                                          "-" + std::to_string(KEY_K), "-" + std::to_string(KEY_LEFTCTRL)};
  EXPECT_TRUE(awaitTrue([&] { return keysWritten(world.testbed()) == chord; }, 5s))
      << ::testing::PrintToString(keysWritten(world.testbed()));

  // The page pins another profile: the same control sends that binding.
  auto pinned = service::callApi(core.port, core.token, "pin-profile", R"({"profile":"coding"})");
  ASSERT_TRUE(pinned && pinned->status == 200);
  ASSERT_TRUE(core.liveUntil([&] { return grabbed() && live["profile"] == "coding"; }));
  ASSERT_TRUE(world.bus().press(0, 3));
  ASSERT_TRUE(world.bus().release(0, 3));
  auto withF5 = chord;
  withF5.insert(withF5.end(), {"+" + std::to_string(KEY_F5), "-" + std::to_string(KEY_F5)});
  EXPECT_TRUE(awaitTrue([&] { return keysWritten(world.testbed()) == withF5; }, 5s))
      << ::testing::PrintToString(keysWritten(world.testbed()));
  EXPECT_TRUE(core.liveUntil([&] { return grabbed() && live["last_control"] == "k3"; }));

  // Held when SIGTERM comes: released before the service ends, with status 0.
  ASSERT_TRUE(world.bus().press(0, 3));
  auto held = withF5;
  held.push_back("+" + std::to_string(KEY_F5));
  ASSERT_TRUE(awaitTrue([&] { return keysWritten(world.testbed()) == held; }, 5s))
      << ::testing::PrintToString(keysWritten(world.testbed()));
  int status = core.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << service::ServiceProcess::drain(core.process.err());
  held.push_back("-" + std::to_string(KEY_F5));
  EXPECT_EQ(keysWritten(world.testbed()), held);
}

// The enabled keyboard program comes before the profile's binding, its
// actions in order, its pause kept.
TEST(VeltoCoreLive, TheEnabledProgramRunsOnThePressOfItsControl) {
  velto::testing::RealUsbWorld world(sim::KeyboardOptions{});
  LiveCore core(world, R"({"keyboard_live":{"enabled":true},
      "bindings":{"office":{"k3":"key:Ctrl+K"}},
      "keyboard_program":{"kind":"keyboard","version":2,"name":"P",
                          "events":{"k3":[{"key":"Shift+A"},{"delay_ms":500},{"key":"Enter"}]}},
      "keyboard_program_enabled":true})");
  ASSERT_TRUE(core.started()) << errorsSoFar(core.process.err());
  const json& live = core.live;
  ASSERT_TRUE(core.liveUntil([&] {
    return live["running"] == true && !live["devices"].empty() && live["devices"][0]["grab"] == "grabbed";
  })) << live << errorsSoFar(core.process.err());
  EXPECT_EQ(live["program"], "P");

  ASSERT_TRUE(world.bus().press(0, 3));
  ASSERT_TRUE(world.bus().release(0, 3));
  auto key = [](const char* sign, int code) { return sign + std::to_string(code); };
  const std::vector<std::string> shiftA = {key("+", KEY_LEFTSHIFT), key("+", KEY_A), key("-", KEY_A),
                                           key("-", KEY_LEFTSHIFT)};
  auto all = shiftA;
  all.insert(all.end(), {key("+", KEY_ENTER), key("-", KEY_ENTER)});
  ASSERT_TRUE(awaitTrue([&] { return keysWritten(world.testbed()).size() >= shiftA.size(); }, 5s));
  EXPECT_EQ(keysWritten(world.testbed()), shiftA) << "Enter comes only after the pause";
  EXPECT_TRUE(awaitTrue([&] { return keysWritten(world.testbed()) == all; }, 5s))
      << ::testing::PrintToString(keysWritten(world.testbed()));
  int status = core.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The event node of the keyboard's keys, as the test bed shows it now.
std::string keysNode(const sim::umockdev::Testbed& testbed) {
  for (const auto& node : testbed.nodes())
    if (node.kind == "evdev keys" && node.present) return node.devnode;
  return {};
}

// Another program holds the keyboard's keys: the page hears which node and
// why, with the help section for it, and the service does not fight for it.
TEST(VeltoCoreLive, AGrabOfAnotherProgramIsReportedWithItsHelp) {
  velto::testing::RealUsbWorld world(sim::KeyboardOptions{});
  auto node = keysNode(world.testbed());
  ASSERT_FALSE(node.empty());
  int other = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::ioctl(other, EVIOCGRAB, 1), 0);

  LiveCore core(world, R"({"keyboard_live":{"enabled":true}})");
  ASSERT_TRUE(core.started()) << errorsSoFar(core.process.err());
  const json& live = core.live;
  auto grabOf = [&](const std::string& devnode) {
    for (const auto& device : live["devices"])
      if (device["node"] == devnode) return device["grab"].get<std::string>();
    return std::string();
  };
  EXPECT_TRUE(core.liveUntil([&] { return grabOf(node) == "busy"; })) << live << errorsSoFar(core.process.err());
  EXPECT_EQ(live["help"], "/help/permissions.html#live-busy") << live;
  for (const auto& device : live["devices"]) {
    if (device["node"] == node) {
      EXPECT_NE(device["detail"].get<std::string>().find("EBUSY"), std::string::npos) << device;
    }
  }
  ::close(other);
  int status = core.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << service::ServiceProcess::drain(core.process.err());
}

}  // namespace
