/*
 * Drives the supervisor with a fake launcher, a fake loop and a virtual clock, so output, exits
 * and waits come only when a test asks for them. The fixture collects the levels heard, says()
 * plays the helper's output and ends() its exit; the tests then compare the report and the
 * launcher's record of launches and terminations. says() needs a helper that has been started,
 * since it looks up the descriptor being watched.
 */
#include "service/meter_supervisor.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/fake_desktop_app.h"
#include "platform/testing/fake_main_loop.h"

namespace velto::service {
namespace {

using namespace std::chrono_literals;

struct MeterSupervisorTest : ::testing::Test {
  platform::testing::VirtualClock clock;
  platform::testing::FakeMainLoop loop{clock};
  platform::testing::FakeLauncher launcher;
  std::vector<int> levels;
  int changes = 0;
  // Declared last so it is destroyed first: its destructor still uses the loop and the launcher.
  MeterSupervisor meter{loop, launcher, "/bundle/Contents/Helpers/velto-microphone",
                        [this](int level) { levels.push_back(level); }, [this] { ++changes; }};

  // The helper writes; the loop hears its output.
  void says(const std::string& text) {
    ASSERT_EQ(::write(launcher.writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    loop.readable(outputFd());
  }
  int outputFd() {
    // The read end the supervisor watches is the only descriptor it watches.
    for (int fd = 3; fd < 1024; ++fd)
      if (loop.watching(fd)) return fd;
    return -1;
  }
  void ends() {
    // Closed before the exit is announced, so the last read in exited() finds the end of the
    // output.
    launcher.writeEnd.close();
    loop.exitProcess(launcher.pid);
  }
};

TEST_F(MeterSupervisorTest, ReadsTheLevelLinesAndNothingElse) {
  meter.want(true);
  ASSERT_EQ(launcher.launches.size(), 1u);
  EXPECT_EQ(launcher.launches[0].second, std::vector<std::string>{"--meter"});
  EXPECT_TRUE(meter.report().running);
  // 15 arrives in two reads, so its first digit must wait in partial_.
  says("7\n1");
  // After the 5, only the last 0 counts: 16 is out of range, 07 has a leading zero and the nines
  // exceed the line limit.
  says("5\n16\n07\n-1\nabc\n\n" + std::string(100, '9') + "\n0\n");
  EXPECT_EQ(levels, (std::vector<int>{7, 15, 0}));
}

TEST_F(MeterSupervisorTest, AHelperThatEndsIsStartedAgainAfterDoublingWaitsAndSaysWhy) {
  meter.want(true);
  says("9\nUNAVAILABLE\n");
  launcher.exitStatus = {true, 2};
  ends();
  EXPECT_FALSE(meter.report().running);
  EXPECT_NE(meter.report().problem.find("UNAVAILABLE"), std::string::npos);
  EXPECT_EQ(meter.report().help, "/help/permissions.html#microphone");
  EXPECT_EQ(levels.back(), 0) << "a helper that is gone shows no level";
  // Each start that fails waits twice as long before the next, up to 30 s.
  launcher.failLaunch = true;
  std::vector<std::chrono::milliseconds> waits = {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
  for (auto wait : waits) {
    auto before = launcher.launches.size();
    loop.advance(wait - 1ms);
    EXPECT_EQ(launcher.launches.size(), before) << wait.count();
    loop.advance(1ms);
    EXPECT_EQ(launcher.launches.size(), before + 1) << wait.count();
  }
  EXPECT_NE(meter.report().problem.find("无法启动"), std::string::npos);
  // One that meters again starts the waits from the shortest.
  launcher.failLaunch = false;
  // The last failed launch left a 30 second wait pending; the launch succeeds when it runs out.
  loop.advance(30000ms);
  ASSERT_TRUE(meter.report().running);
  says("3\n");
  EXPECT_EQ(meter.report().problem, "");
  launcher.exitStatus = {false, 9};
  ends();
  EXPECT_NE(meter.report().problem.find("9"), std::string::npos);
  auto before = launcher.launches.size();
  loop.advance(1000ms);
  EXPECT_EQ(launcher.launches.size(), before + 1);
}

TEST_F(MeterSupervisorTest, NoLongerWantedItIsToldByItsInputAndTerminatedASecondLater) {
  meter.want(true);
  meter.want(false);
  EXPECT_FALSE(meter.report().wanted);
  loop.advance(999ms);
  EXPECT_TRUE(launcher.terminated.empty());
  loop.advance(1ms);
  EXPECT_EQ(launcher.terminated, std::vector<pid_t>{launcher.pid});
  ends();
  EXPECT_EQ(meter.report().problem, "") << "a helper told to stop did not fail";
  // Twice the longest wait, so a retry left pending would have shown.
  loop.advance(60s);
  EXPECT_EQ(launcher.launches.size(), 1u) << "nothing is started again";
}

TEST_F(MeterSupervisorTest, WantedAgainWhileItStopsANewOneStartsOnceItHasEnded) {
  meter.want(true);
  meter.want(false);
  meter.want(true);
  EXPECT_EQ(launcher.launches.size(), 1u);
  ends();
  EXPECT_EQ(launcher.launches.size(), 2u);
  EXPECT_TRUE(meter.report().running);
  EXPECT_EQ(meter.report().problem, "");
  // Longer than the one second grace, so a timer left from the first helper would have fired.
  loop.advance(5s);
  EXPECT_TRUE(launcher.terminated.empty()) << "the new one is not the one told to stop";
}

}  // namespace
}  // namespace velto::service
