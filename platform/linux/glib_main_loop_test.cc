#include "platform/linux/glib_main_loop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace velto::platform {
namespace {

using std::chrono::milliseconds;

// Every test ends its loop through a watchdog, so a source that never fires
// fails the test instead of hanging it.
class GlibMainLoopTest : public ::testing::Test {
 protected:
  void runFor(milliseconds limit) {
    loop->postAfter(limit, [this] {
      timedOut = true;
      loop->quit();
    });
    loop->run();
  }
  std::unique_ptr<MainLoop> loop = newGlibMainLoop();
  bool timedOut = false;
  std::string trace;
};

// Posted tasks keep their order and timers keep theirs. How the two kinds
// interleave depends on how long the loop took to start, so it is not checked,
// and the loop ends only once all four ran, whatever their order.
TEST_F(GlibMainLoopTest, RunsPostedTasksAndTimersEachInOrder) {
  auto ran = [&](const char* name) {
    trace += name;
    if (trace.size() == std::string("a;b;early;late;").size()) loop->quit();
  };
  loop->postAfter(milliseconds(5), [&] { ran("early;"); });
  loop->postAfter(milliseconds(20), [&] { ran("late;"); });
  loop->post([&] { ran("a;"); });
  loop->post([&] { ran("b;"); });
  runFor(milliseconds(5000));
  EXPECT_FALSE(timedOut) << trace;
  EXPECT_LT(trace.find("a;"), trace.find("b;")) << trace;
  EXPECT_LT(trace.find("early;"), trace.find("late;")) << trace;
}

TEST_F(GlibMainLoopTest, RepeatingTimerFiresUntilCancelledFromItsOwnCallback) {
  int fired = 0;
  MainLoop::SourceId id = 0;
  id = loop->repeatEvery(milliseconds(2), [&] {
    if (++fired == 3) {
      loop->cancel(id);
      loop->postAfter(milliseconds(30), [&] { loop->quit(); });
    }
  });
  runFor(milliseconds(5000));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(fired, 3);
  loop->cancel(id);  // already gone: nothing happens
}

TEST_F(GlibMainLoopTest, CancelledTasksNeverRun) {
  bool ran = false;
  loop->cancel(loop->post([&] { ran = true; }));
  loop->cancel(loop->postAfter(milliseconds(1), [&] { ran = true; }));
  loop->postAfter(milliseconds(20), [&] { loop->quit(); });
  runFor(milliseconds(5000));
  EXPECT_FALSE(ran);
}

TEST_F(GlibMainLoopTest, PostFromAnotherThreadWakesTheLoop) {
  std::thread worker([&] { loop->post([&] { trace = "worker"; loop->quit(); }); });
  runFor(milliseconds(5000));
  worker.join();
  EXPECT_EQ(trace, "worker");
}

TEST_F(GlibMainLoopTest, WatchesAPipeForDataAndEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  loop->watchReadable(fds[0], [&] {
    char c;
    if (read(fds[0], &c, 1) == 1) {
      trace += c;
    } else {
      trace += "|eof";
      loop->quit();
    }
  });
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  close(fds[1]);
  runFor(milliseconds(5000));
  close(fds[0]);
  EXPECT_EQ(trace, "xy|eof");
}

// The second signal is raised only once the first was seen: two signals
// that arrive before the watch runs are one delivery.
TEST_F(GlibMainLoopTest, SignalWatchKeepsTheProcessAlive) {
  int seen = 0;
  loop->watchSignal(SIGUSR1, [&] {
    if (++seen == 2) {
      loop->quit();
    } else {
      loop->post([] { raise(SIGUSR1); });
    }
  });
  loop->post([] { raise(SIGUSR1); });
  runFor(milliseconds(5000));
  EXPECT_EQ(seen, 2);
}

TEST_F(GlibMainLoopTest, SeesAProcessExitAndOneAlreadyGone) {
  pid_t child = fork();
  if (child == 0) {
    usleep(20000);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  loop->watchProcessExit(child, [&] {
    trace += "exited;";
    loop->quit();
  });
  runFor(milliseconds(5000));
  EXPECT_EQ(trace, "exited;");
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);  // the status is left for the parent

  trace.clear();
  loop->watchProcessExit(child, [&] {  // reaped: no such process any more
    trace += "gone;";
    loop->quit();
  });
  runFor(milliseconds(5000));
  EXPECT_EQ(trace, "gone;");
}

}  // namespace
}  // namespace velto::platform
