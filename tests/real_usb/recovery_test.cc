// The shipped velto-firmware "--recover" on the real libusb and hidapi: the
// whole factory recovery of a keyboard at 36, from the backup and journal
// through the bootloader writes to the keymap check over VIA on the restarted
// factory firmware, its dialogs answered through a private Xvfb display.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "sim/buildset.h"
#include "tests/real_usb/real_usb.h"
#include "tests/recovery/private_display.h"
#include "tests/upgrade/sandbox.h"

namespace velto::testing {
namespace {
namespace fs = std::filesystem;

TEST(RealUsbRecovery, RestoresTheFactoryBuildAndChecksItsKeymapOverVia) {
  sim::KeyboardOptions options;
  options.revision = 36;
  RealUsbWorld world(options);
  const fs::path source = world.data() / "Velto" / "Factory Sources" / "optimized-main.bin";
  fs::create_directories(source.parent_path());
  const std::vector<std::uint8_t> factory = sim::factoryImage();
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(factory.data()), static_cast<std::streamsize>(factory.size()));

  PrivateDisplay display;
  // GTK keeps its process-wide caches until exit: in a sanitizer build only
  // memory errors, not those, fail the run.
  const std::vector<std::string> env = world.environment(
      {"DISPLAY=" + display.name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
       "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
  auto xdotool = [&](const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/usr/bin/timeout", "60", "/usr/bin/xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    return waitFor(spawn(command, env, true), std::chrono::seconds(70));
  };
  auto answerAlert = [&] {
    // Alerts are the windows titled exactly "Velto"; Return takes the default,
    // first button.
    return xdotool({"search", "--sync", "--onlyvisible", "--name", "^Velto$", "windowfocus", "--sync", "%1",
                    "key", "--delay", "100", "Return"});
  };

  const pid_t tool = spawn({VELTO_REAL_FIRMWARE, "--recover"}, env, true);
  ASSERT_GT(tool, 0);
  ASSERT_EQ(answerAlert(), 0);  // "恢复主控和键位"
  // The consent alert is gone once the progress window shows.
  ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "原厂恢复"}), 0);
  ASSERT_EQ(answerAlert(), 0);  // the final report
  ASSERT_EQ(waitFor(tool, std::chrono::seconds(120)), 0);
  world.awaitClosed();

  EXPECT_EQ(world.leftOpen(), std::vector<std::string>{});
  const fs::path root = world.data() / "Velto" / "Factory Recovery";
  EXPECT_FALSE(fs::exists(root / "active.json"));
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(readBytes(backups[0] / "before.bin"), sim::revisionImage(36));
  EXPECT_EQ(nlohmann::json::parse(readBytes(backups[0] / "receipt.json")).at("phase"), "complete");

  EXPECT_EQ(world.bus().flash(), sim::factoryImage());
  EXPECT_EQ(world.bus().keymap(), sim::factoryKeymap());
  const sim::KeyboardStatus status = world.bus().status();
  EXPECT_EQ(status.mode, sim::Mode::application);
  // The keymap check: protocol, firmware value, layers, the keymap read
  // twice; both Fn keys already hold the factory value, so nothing is set.
  EXPECT_EQ(status.counters.count("viaProtocol"), 1u);
  EXPECT_EQ(status.counters.count("viaLayerCount"), 1u);
  EXPECT_EQ(status.counters.count("viaGetKeycode"), 120u);
  EXPECT_EQ(status.counters.count("viaSetKeycode"), 0u);
  for (const auto& n : world.testbed().nodes()) {
    EXPECT_EQ(n.openNow, 0) << n.devnode;
    if (n.kind == "hidraw keyboard") {
      EXPECT_EQ(n.opens, 0) << n.devnode;
    }
  }
}

}  // namespace
}  // namespace velto::testing
