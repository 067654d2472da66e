// The bundle's programs started through links from outside the bundle, as
// the package's /usr/bin commands start them: each still finds its bundle
// (the service, the upgrade package, the libraries beside the firmware
// tool, the bundle a meter parent must run from), because it asks the
// kernel for its own executable instead of trusting the path it was called
// by. A copy outside the bundle shows what not finding it looks like.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/microphone/sound_server.h"
#include "tests/upgrade/sandbox.h"
#include "tests/upgrade/tool_run.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kContents = VELTO_CONTENTS;

// A private folder standing in for /usr/bin (and a user's ~/bin beside it).
class BundleLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-links-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(bin());
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path bin() const { return root_ / "bin"; }

  // bin/NAME -> target, the way the package links its commands.
  fs::path link(const std::string& name, const fs::path& target) const {
    fs::create_symlink(target, bin() / name);
    return bin() / name;
  }
  // A copy of the program that lies outside every bundle.
  fs::path copy(const std::string& name, const fs::path& program) const {
    fs::copy_file(program, root_ / name);
    return root_ / name;
  }

  ToolResult run(std::vector<std::string> argv, std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "home" / "config").string(),
                                    "XDG_DATA_HOME=" + (root_ / "home" / "data").string(), "PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    extra.insert(extra.end(), env.begin(), env.end());
    return runTool({.argv = std::move(argv), .environment = std::move(extra), .input = Input::file, .answer = ""});
  }

  fs::path root_;
};

TEST_F(BundleLinks, TheAppFindsItsServiceThroughALink) {
  auto velto = link("velto", kContents / "bin" / "velto");
  auto result = run({velto.string(), "--self-test"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("self-test passed"), std::string::npos) << result.out;

  // A link to the link (a user's own ~/bin/velto -> /usr/bin/velto).
  fs::create_symlink(velto, root_ / "home" / "velto");
  EXPECT_EQ(run({(root_ / "home" / "velto").string(), "--self-test"}).status, 0);

  auto outside = run({copy("velto", kContents / "bin" / "velto").string(), "--self-test"});
  EXPECT_NE(outside.status, 0) << "a copy outside the bundle has no service to start";
}

TEST_F(BundleLinks, TheUpgradeToolFindsThePackageBesideItselfThroughALink) {
  auto tool = link("velto-update", kContents / "Firmware" / "velto-update");
  auto result = run({tool.string(), "--check-package"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Velto v1.0 固件完整性校验通过。\n");

  auto outside = run({copy("velto-update", kContents / "Firmware" / "velto-update").string(), "--check-package"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err, "固件校验失败。\n");
}

// The firmware tool loads the libraries beside its real file (RUNPATH
// $ORIGIN is the resolved folder): here the simulated keyboard's, which
// answer for a keyboard at revision 35.
TEST_F(BundleLinks, TheUpgradeToolLoadsTheLibrariesBesideItselfThroughALink) {
  Sandbox sandbox;
  sandbox.keyboard(35);
  auto tool = link("velto-update", sandbox.tool());
  auto result = run({tool.string(), "--status"}, {"VELTO_SIM_DIR=" + sandbox.busDir().string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("（只读）"), std::string::npos) << result.out;
}

TEST_F(BundleLinks, TheRecoveryToolAnswersThroughALink) {
  auto tool = link("velto-firmware", kContents / "Firmware" / "velto-firmware");
  auto result = run({tool.string(), "--check"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Velto factory recovery / macOS / optimized main and VIA\n");
}

// The meter parent (which only the test bundle carries) started through a
// link starts the helper of its real bundle, and the helper accepts it:
// levels come, not "UNAVAILABLE".
TEST_F(BundleLinks, TheMicrophoneHelperAcceptsAParentStartedThroughALink) {
  SoundServer server;
  pid_t feed = spawn({VELTO_SINE_FEED, server.fifo(), "0.5"}, {});
  ASSERT_GT(feed, 0);
  auto parent = link("velto-meter-parent", fs::path(VELTO_METER_BUNDLE) / "Contents" / "Helpers" / "velto-meter-parent");

  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t meter = spawn({parent.string()}, server.environment(), &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(meter, 0);

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{out[0], POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(in[1]);  // the parent's input ends: the helper ends quietly
  EXPECT_EQ(waitFor(meter), 0);
  ::close(out[0]);
  kill(feed, SIGTERM);
  waitFor(feed);

  std::string first = output.substr(0, output.find('\n'));
  ASSERT_FALSE(first.empty()) << "no line within 10 s";
  EXPECT_NE(first, "UNAVAILABLE");
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos) << first;
}

}  // namespace
}  // namespace velto::testing
