// The real velto-firmware's GTK consent dialog on a private Xvfb display:
// "取消" chosen through the window system ends the run with nothing created.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/buildset.h"

extern char** environ;

namespace velto::testing {
namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The exit status of `pid`, or -1 when it has not ended within `limit`
// (then it is killed).
int waitFor(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-dialogs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    startDisplay();
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitFor(xvfb_, std::chrono::seconds(10));
    }
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }

  // Xvfb picks a free display and writes its number to the pipe.
  void startDisplay() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp"},
                  {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")});
    close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    char ch = 0;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
  }

  std::vector<std::string> environment() const {
    return {"DISPLAY=" + display_, "XDG_DATA_HOME=" + (top_ / "data").string(),
            "HOME=" + top_.string(), "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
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
  std::string display_;
  pid_t xvfb_ = -1;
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
