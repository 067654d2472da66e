// The session's pieces as velto-core gets them, on a machine without
// /dev/uinput: on X11 the XTest keyboard stands in and says why.
#include "platform/linux/live_platform.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "platform/linux/poll_main_loop.h"
#include "platform/linux/testing/x_text_bed.h"

namespace velto::platform::linux_live {
namespace {

class LivePlatformTest : public ::testing::Test {
 protected:
  // The node's mere presence skips the test, even if it could not be opened. Both display
  // variables are then cleared, so each test starts without a display and sets its own if it needs
  // one.
  void SetUp() override {
    if (::access("/dev/uinput", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/uinput: no fallback to see";
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* value = std::getenv(name)) saved[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A path that is not empty keeps makeLivePlatform from working one out from the environment.
  LiveOptions options{"/tmp/velto-no-such-folder/upgrade.lock"};
  std::map<std::string, std::string> saved;
};

TEST_F(LivePlatformTest, OnX11TheXTestKeyboardStandsInForUinput) {
  testing::XTextBed bed;
  testing::KeyReader reader(bed.display());
  ASSERT_TRUE(reader.started());
  ::setenv("DISPLAY", bed.display().c_str(), 1);
  LivePlatform platform = makeLivePlatform(bed.loop(), options);
  ASSERT_TRUE(platform.source && platform.outputs && platform.upgradeLock && platform.identity);
  EXPECT_TRUE(platform.keymap);
  EXPECT_TRUE(platform.typer);
  std::string error;
  auto keyboard = platform.outputs->create(error);
  ASSERT_TRUE(keyboard) << error;
  EXPECT_EQ(keyboard->kind(), "xtest");
  // The reason is filled in although create succeeded. Searching back from position 0 can match
  // only at the start, so the system's error text after the prefix is left open.
  EXPECT_EQ(error.rfind("/dev/uinput cannot be opened: ", 0), 0u) << error;
  EXPECT_TRUE(keyboard->key(KEY_B, true));
  EXPECT_TRUE(keyboard->key(KEY_B, false));
  EXPECT_TRUE(keyboard->sync());
  const auto seen = reader.presses(1, std::chrono::milliseconds(5000));
  ASSERT_EQ(seen.size(), 1u);
  // X keycodes are the kernel's key codes plus 8: KEY_B is 48, so the reader sees 56.
  EXPECT_EQ(seen[0].keycode, KEY_B + 8u);
}

TEST_F(LivePlatformTest, WithoutADisplayThereIsNoKeyboardAndTheReasonIsGiven) {
  auto loop = newPollMainLoop();
  LivePlatform platform = makeLivePlatform(*loop, options);
  EXPECT_FALSE(platform.keymap);
  EXPECT_FALSE(platform.typer);
  std::string error;
  EXPECT_FALSE(platform.outputs->create(error));
  // SetUp lets this run only where the node does not exist, so the open fails with ENOENT and the
  // full text can be compared.
  EXPECT_EQ(error, "/dev/uinput cannot be opened: No such file or directory");
  EXPECT_EQ(platform.notes, std::vector<std::string>{"no display server in this session"});
}

}  // namespace
}  // namespace velto::platform::linux_live
