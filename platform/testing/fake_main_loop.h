#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/main_loop.h"
#include "platform/testing/virtual_clock.h"

namespace velto::platform::testing {

// A MainLoop that runs on a VirtualClock and does nothing on its own: the test
// moves time forward (advance) and plays the outside world (readable,
// deliverSignal, exitProcess). Callbacks run on the test's thread, in the
// order a real loop would run them: posted tasks first, then timers by
// deadline, each timer firing on its fixed grid of deadlines. An exception
// thrown by a callback leaves the loop consistent and reaches the test.
class FakeMainLoop final : public MainLoop {
 public:
  explicit FakeMainLoop(VirtualClock& clock) : clock_(clock) {}

  SourceId post(Task task) override {
    std::lock_guard lock(mutex_);
    SourceId id = ++lastId_;
    sources_.emplace(id, Source{Kind::posted, std::move(task)});
    return id;
  }

  SourceId postAfter(std::chrono::milliseconds delay, Task task) override {
    return add(Source{Kind::timer, std::move(task), clock_.uptime() + delay});
  }

  SourceId repeatEvery(std::chrono::milliseconds period, Task task) override {
    return add(Source{Kind::timer, std::move(task), clock_.uptime() + period, period});
  }

  SourceId watchReadable(int fd, Task task) override {
    return add(Source{Kind::fd, std::move(task), {}, {}, fd});
  }

  SourceId watchSignal(int signal, Task task) override {
    return add(Source{Kind::signal, std::move(task), {}, {}, signal});
  }

  SourceId watchProcessExit(pid_t pid, Task task) override {
    return add(Source{Kind::process, std::move(task), {}, {}, pid});
  }

  void cancel(SourceId id) override {
    std::lock_guard lock(mutex_);
    sources_.erase(id);
  }

  // Runs everything due now, then keeps moving time to the next deadline
  // until quit() is called or nothing is left to wait for.
  void run() override {
    quit_ = false;
    runDue();
    while (!quit_) {
      auto next = nextDeadline();
      if (!next) return;
      advanceTo(*next);
    }
  }

  void quit() override { quit_ = true; }

  // Moves time forward by d, running every task and timer that falls due on
  // the way, at its own deadline.
  void advance(std::chrono::nanoseconds d) { advanceTo(clock_.uptime() + d); }

  // Runs the posted tasks and the timers due at the current time.
  void runDue() {
    while (auto id = nextDue()) fire(*id);
  }

  // The outside world: fd became readable (or hit end of file), a signal
  // arrived, a process exited. Each runs the matching watches, then what
  // is due.
  void readable(int fd) { fireWatches(Kind::fd, fd); }
  void deliverSignal(int signal) { fireWatches(Kind::signal, signal); }
  void exitProcess(pid_t pid) { fireWatches(Kind::process, pid); }

  bool watching(int fd) {
    std::lock_guard lock(mutex_);
    return std::any_of(sources_.begin(), sources_.end(),
                       [&](auto& s) { return s.second.kind == Kind::fd && s.second.key == fd; });
  }

 private:
  enum class Kind { posted, timer, fd, signal, process };
  struct Source {
    Kind kind;
    Task task;
    std::chrono::nanoseconds deadline{};
    std::chrono::nanoseconds period{};  // zero for a one-shot timer
    long key = 0;                       // fd, signal or pid
  };

  SourceId add(Source source) {
    std::lock_guard lock(mutex_);
    SourceId id = ++lastId_;
    sources_.emplace(id, std::move(source));
    return id;
  }

  std::optional<std::chrono::nanoseconds> nextDeadline() {
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::nanoseconds> next;
    for (auto& [id, s] : sources_) {
      if (s.kind == Kind::posted) return clock_.uptime();
      if (s.kind == Kind::timer && (!next || s.deadline < *next)) next = s.deadline;
    }
    return next;
  }

  // The posted task with the lowest id, else the earliest timer due now.
  std::optional<SourceId> nextDue() {
    std::lock_guard lock(mutex_);
    std::optional<SourceId> timer;
    for (auto& [id, s] : sources_) {
      if (s.kind == Kind::posted) return id;
      if (s.kind == Kind::timer && s.deadline <= clock_.uptime() &&
          (!timer || s.deadline < sources_.at(*timer).deadline))
        timer = id;
    }
    return timer;
  }

  void advanceTo(std::chrono::nanoseconds end) {
    runDue();
    while (!quit_) {
      auto next = nextDeadline();
      if (!next || *next > end) break;
      if (*next > clock_.uptime()) clock_.advance(*next - clock_.uptime());
      runDue();
    }
    if (end > clock_.uptime()) clock_.advance(end - clock_.uptime());
  }

  // Runs one source: one-shots are gone before their task runs, repeating
  // timers are re-armed on their grid, watches stay.
  void fire(SourceId id) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      auto found = sources_.find(id);
      if (found == sources_.end()) return;
      Source& s = found->second;
      task = s.task;
      bool oneShot = s.kind == Kind::posted || s.kind == Kind::process ||
                     (s.kind == Kind::timer && s.period.count() == 0);
      if (oneShot) {
        sources_.erase(found);
      } else if (s.kind == Kind::timer) {
        while (s.deadline <= clock_.uptime()) s.deadline += s.period;
      }
    }
    task();
  }

  void fireWatches(Kind kind, long key) {
    std::vector<SourceId> ids;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, s] : sources_)
        if (s.kind == kind && s.key == key) ids.push_back(id);
    }
    for (SourceId id : ids) fire(id);
    runDue();
  }

  VirtualClock& clock_;
  std::mutex mutex_;
  SourceId lastId_ = 0;
  std::map<SourceId, Source> sources_;
  bool quit_ = false;
};

}  // namespace velto::platform::testing
