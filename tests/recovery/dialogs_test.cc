// The real velto-firmware's GTK consent dialog on a private Xvfb display:
// "取消" chosen through the window system ends the run with nothing created.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/buildset.h"
#include "tests/recovery/private_display.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-dialogs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    display_ = std::make_unique<PrivateDisplay>();
  }
  void TearDown() override {
    display_.reset();
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }

  std::vector<std::string> environment() const {
    return {"DISPLAY=" + display_->name(), "XDG_DATA_HOME=" + (top_ / "data").string(),
            "HOME=" + top_.string(), "PATH=" + searchPath(),
            "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
            // GTK keeps its process-wide caches until exit; in a sanitizer
            // build only memory errors, not those, fail the run.
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"timeout", "30", "xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    return waitFor(spawn(command, environment()), std::chrono::seconds(40));
  }

  fs::path top_;
  std::unique_ptr<PrivateDisplay> display_;
};

TEST_F(DialogsTest, CancelInTheConsentDialogEndsWithNothingCreated) {
  const fs::path source = top_ / "data" / "Velto" / "Factory Sources" / "optimized-main.bin";
  fs::create_directories(source.parent_path());
  const std::vector<std::uint8_t> factory = sim::factoryImage();
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(factory.data()), static_cast<std::streamsize>(factory.size()));

  const pid_t tool = spawn({VELTO_FIRMWARE_TOOL, "--recover"}, environment());
  ASSERT_GT(tool, 0);
  // The consent alert is the only window; focus it and move from the default
  // first button to "取消".
  ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Velto$", "windowfocus", "--sync",
                     "%1"}),
            0);
  EXPECT_EQ(xdotool({"key", "--delay", "100", "Tab", "Return"}), 0);
  EXPECT_EQ(waitFor(tool, std::chrono::seconds(60)), 0);
  EXPECT_FALSE(fs::exists(top_ / "data" / "Velto" / "Factory Recovery"));
  EXPECT_FALSE(fs::exists(top_ / "data" / "R63 AI"));
}

}  // namespace
}  // namespace velto::testing
