// The two MainLoop implementations, GLib's and the bare poll loop, against
// the same cases.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/glib_main_loop.h"
#include "platform/linux/poll_main_loop.h"

namespace velto::platform {
namespace {

using std::chrono::milliseconds;

struct Glib {
  static std::unique_ptr<MainLoop> make() { return newGlibMainLoop(); }
};
struct Poll {
  static std::unique_ptr<MainLoop> make() { return newPollMainLoop(); }
};

// Every test ends its loop through a watchdog, so a source that never fires
// fails the test instead of hanging it.
template <typename Implementation>
class MainLoopTest : public ::testing::Test {
 protected:
  void runFor(milliseconds limit) {
    loop->postAfter(limit, [this] {
      timedOut = true;
      loop->quit();
    });
    loop->run();
  }
  std::unique_ptr<MainLoop> loop = Implementation::make();
  bool timedOut = false;
  std::string trace;
};

using Implementations = ::testing::Types<Glib, Poll>;
TYPED_TEST_SUITE(MainLoopTest, Implementations);

// Posted tasks keep their order and timers keep theirs. How the two kinds
// interleave depends on how long the loop took to start, so it is not checked,
// and the loop ends only once all four ran, whatever their order.
TYPED_TEST(MainLoopTest, RunsPostedTasksAndTimersEachInOrder) {
  auto ran = [&](const char* name) {
    this->trace += name;
    if (this->trace.size() == std::string("a;b;early;late;").size()) this->loop->quit();
  };
  this->loop->postAfter(milliseconds(5), [&] { ran("early;"); });
  this->loop->postAfter(milliseconds(20), [&] { ran("late;"); });
  this->loop->post([&] { ran("a;"); });
  this->loop->post([&] { ran("b;"); });
  this->runFor(milliseconds(5000));
  EXPECT_FALSE(this->timedOut) << this->trace;
  EXPECT_LT(this->trace.find("a;"), this->trace.find("b;")) << this->trace;
  EXPECT_LT(this->trace.find("early;"), this->trace.find("late;")) << this->trace;
}

TYPED_TEST(MainLoopTest, RepeatingTimerFiresUntilCancelledFromItsOwnCallback) {
  int fired = 0;
  MainLoop::SourceId id = 0;
  id = this->loop->repeatEvery(milliseconds(2), [&] {
    if (++fired == 3) {
      this->loop->cancel(id);
      this->loop->postAfter(milliseconds(30), [&] { this->loop->quit(); });
    }
  });
  this->runFor(milliseconds(5000));
  EXPECT_FALSE(this->timedOut);
  EXPECT_EQ(fired, 3);
  this->loop->cancel(id);  // already gone: nothing happens
}

// Each firing comes at or after its place on the grid (start + k × period),
// however late the ones before it ran.
TYPED_TEST(MainLoopTest, RepeatingTimerNeverFiresEarly) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  std::vector<Clock::duration> firings;
  this->loop->repeatEvery(milliseconds(10), [&] {
    firings.push_back(Clock::now() - start);
    if (firings.size() == 5) this->loop->quit();
  });
  this->runFor(milliseconds(5000));
  ASSERT_EQ(firings.size(), 5u);
  for (std::size_t k = 0; k < firings.size(); ++k)
    EXPECT_GE(firings[k], milliseconds(10) * static_cast<int>(k + 1)) << k;
}

TYPED_TEST(MainLoopTest, CancelledTasksNeverRun) {
  bool ran = false;
  this->loop->cancel(this->loop->post([&] { ran = true; }));
  this->loop->cancel(this->loop->postAfter(milliseconds(1), [&] { ran = true; }));
  this->loop->postAfter(milliseconds(20), [&] { this->loop->quit(); });
  this->runFor(milliseconds(5000));
  EXPECT_FALSE(ran);
}

TYPED_TEST(MainLoopTest, PostFromAnotherThreadWakesTheLoop) {
  std::thread worker([&] { this->loop->post([&] { this->trace = "worker"; this->loop->quit(); }); });
  this->runFor(milliseconds(5000));
  worker.join();
  EXPECT_EQ(this->trace, "worker");
}

TYPED_TEST(MainLoopTest, WatchesAPipeForDataAndEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  this->loop->watchReadable(fds[0], [&] {
    char c;
    if (read(fds[0], &c, 1) == 1) {
      this->trace += c;
    } else {
      this->trace += "|eof";
      this->loop->quit();
    }
  });
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  close(fds[1]);
  this->runFor(milliseconds(5000));
  close(fds[0]);
  EXPECT_EQ(this->trace, "xy|eof");
}

// The second signal is raised only once the first was seen: two signals
// that arrive before the watch runs are one delivery.
TYPED_TEST(MainLoopTest, SignalWatchKeepsTheProcessAlive) {
  int seen = 0;
  this->loop->watchSignal(SIGUSR1, [&] {
    if (++seen == 2) {
      this->loop->quit();
    } else {
      this->loop->post([] { raise(SIGUSR1); });
    }
  });
  this->loop->post([] { raise(SIGUSR1); });
  this->runFor(milliseconds(5000));
  EXPECT_EQ(seen, 2);
}

TYPED_TEST(MainLoopTest, SeesAProcessExitAndOneAlreadyGone) {
  pid_t child = fork();
  if (child == 0) {
    usleep(20000);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  this->loop->watchProcessExit(child, [&] {
    this->trace += "exited;";
    this->loop->quit();
  });
  this->runFor(milliseconds(5000));
  EXPECT_EQ(this->trace, "exited;");
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);  // the status is left for the parent

  this->trace.clear();
  this->loop->watchProcessExit(child, [&] {  // reaped: no such process any more
    this->trace += "gone;";
    this->loop->quit();
  });
  this->runFor(milliseconds(5000));
  EXPECT_EQ(this->trace, "gone;");
}

// Runs `body` in a child process in which pidfd_open fails as on kernels
// without it (or under a seccomp filter that refuses it); answers whether the
// child ended with status 0.
bool withoutPidfds(const std::function<bool()>& body) {
  pid_t child = fork();
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether `loop` reports the end of `pid` within 3 s.
bool seesTheEnd(MainLoop& loop, pid_t pid) {
  bool ended = false;
  loop.watchProcessExit(pid, [&] {
    ended = true;
    loop.quit();
  });
  loop.postAfter(milliseconds(3000), [&] { loop.quit(); });
  loop.run();
  return ended;
}

// Without pidfds the loop looks for the process; a child that exited and
// is not reaped yet (the service, whose status the app collects only once
// told) and a parent that ended but was not reaped by its own parent (the
// microphone helper's) still take signals, and must count as ended.
TYPED_TEST(MainLoopTest, WithoutPidfdsSeesAZombieChildAndAZombieParent) {
  EXPECT_TRUE(withoutPidfds([] {
    auto loop = TypeParam::make();
    pid_t child = fork();
    if (child == 0) _exit(0);
    if (!seesTheEnd(*loop, child)) return false;
    int status = 0;
    return waitpid(child, &status, 0) == child;  // the status is still there
  })) << "a child that exited";

  EXPECT_TRUE(withoutPidfds([] {
    // This process stays the parent's parent and never reaps it.
    int report[2];
    if (pipe(report) != 0) return false;
    pid_t parent = fork();
    if (parent == 0) {
      pid_t watcher = fork();
      if (watcher == 0) {
        auto loop = TypeParam::make();
        const pid_t myParent = getppid();
        char seen = seesTheEnd(*loop, myParent) ? 'y' : 'n';
        (void)!write(report[1], &seen, 1);
        _exit(0);
      }
      usleep(100000);
      _exit(0);
    }
    close(report[1]);
    char seen = 0;
    bool answered = read(report[0], &seen, 1) == 1;
    int status = 0;
    waitpid(parent, &status, 0);
    return answered && seen == 'y';
  })) << "a parent that ended but was not reaped";
}

// A descriptor that stays readable (nobody reads it) still leaves room for
// posted tasks and timers in every pass: the poll loop has no priorities
// that could starve one source behind another.
TEST(PollMainLoopTest, AlwaysReadableDescriptorStarvesNothing) {
  std::unique_ptr<MainLoop> loop = newPollMainLoop();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  int ready = 0;
  loop->watchReadable(fds[0], [&] { ++ready; });
  bool posted = false;
  loop->post([&] { posted = true; });
  int ticks = 0;
  loop->repeatEvery(milliseconds(5), [&] {
    if (++ticks == 3) loop->quit();
  });
  loop->run();
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(posted);
  EXPECT_EQ(ticks, 3);
  EXPECT_GT(ready, 3);
}

}  // namespace
}  // namespace velto::platform
