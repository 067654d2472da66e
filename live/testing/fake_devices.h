#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keyboard_identity.h"
#include "platform/keyboard_source.h"
#include "platform/main_loop.h"
#include "platform/testing/fake_main_loop.h"
#include "platform/upgrade_lock_watch.h"

namespace velto::live::testing {

// A keyboard source the test plays: nodes appear, are grabbed, send keys
// and go. Like the real one it reports its nodes gone when it lets go of
// them (stop, suspend).
class FakeSource final : public platform::KeyboardSource {
 public:
  void start(Handlers next) override {
    handlers = std::move(next);
    started = true;
  }
  void stop() override {
    started = false;
    letGo();
  }
  void suspend(bool value) override {
    suspends.push_back(value);
    suspended = value;
    if (value) letGo();
  }

  // A node shows up and is grabbed at once.
  void plug(std::uint32_t id, std::string keyboard = "usb-1", std::string hidraw = "") {
    platform::KeyboardNode node{id, "/dev/input/event" + std::to_string(id), "Velto keyboard", std::move(keyboard),
                                std::move(hidraw)};
    open.insert(id);
    handlers.appeared(node);
    handlers.grab(id, platform::GrabState::grabbed, "");
  }
  void press(std::uint32_t node, std::uint16_t code) { handlers.key(node, code, 1); }
  void release(std::uint32_t node, std::uint16_t code) { handlers.key(node, code, 0); }
  void repeat(std::uint32_t node, std::uint16_t code) { handlers.key(node, code, 2); }
  void unplug(std::uint32_t node) {
    open.erase(node);
    handlers.gone(node);
  }

  Handlers handlers;
  bool started = false;
  bool suspended = false;
  std::vector<bool> suspends;  // every suspend() call, in order
  std::set<std::uint32_t> open;

 private:
  void letGo() {
    for (std::uint32_t id : std::exchange(open, {})) handlers.gone(id);
  }
};

class FakeLock final : public platform::UpgradeLockWatch {
 public:
  bool held() override { return isHeld; }
  void watch(std::function<void(bool)> next) override { changed = std::move(next); }
  void set(bool value) {
    isHeld = value;
    if (changed) changed(value);
  }
  bool isHeld = false;
  std::function<void(bool)> changed;
};

// Answers identity queries from a list, each only once the test lets it
// go; every call's raw-HID node is kept.
class FakeIdentity final : public platform::KeyboardIdentity {
 public:
  platform::KeyboardFirmwareInfo read(const std::string& hidraw) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(hidraw);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > 0 || closing_; });
    if (released_ > 0) --released_;
    if (answers_.empty()) return {};
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void answer(platform::KeyboardFirmwareInfo info) {
    std::lock_guard lock(mutex_);
    answers_.push_back(info);
  }
  // Lets one query (asked or still to come) return.
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  // Every query from now on returns at once, so nothing waits on the test.
  void close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<platform::KeyboardFirmwareInfo> answers_;
  std::vector<std::string> asked_;
  int released_ = 0;
  bool closing_ = false;
};

// The fake loop, which also lets the test wait until a worker thread has
// handed something back to it.
class WorkerAwareLoop final : public platform::MainLoop {
 public:
  explicit WorkerAwareLoop(platform::testing::VirtualClock& clock) : loop(clock) {}

  SourceId post(Task task) override {
    SourceId id = loop.post(std::move(task));
    if (std::this_thread::get_id() != owner_) {
      std::lock_guard lock(mutex_);
      ++foreignPosts_;
      posted_.notify_all();
    }
    return id;
  }
  SourceId postAfter(std::chrono::milliseconds d, Task t) override { return loop.postAfter(d, std::move(t)); }
  SourceId repeatEvery(std::chrono::milliseconds p, Task t) override { return loop.repeatEvery(p, std::move(t)); }
  SourceId watchReadable(int fd, Task t) override { return loop.watchReadable(fd, std::move(t)); }
  SourceId watchSignal(int s, Task t) override { return loop.watchSignal(s, std::move(t)); }
  SourceId watchProcessExit(pid_t pid, Task t) override { return loop.watchProcessExit(pid, std::move(t)); }
  void cancel(SourceId id) override { loop.cancel(id); }
  void run() override { loop.run(); }
  void quit() override { loop.quit(); }

  // Waits until `count` tasks in all came from other threads, then runs
  // what is due.
  void waitForWorkers(int count) {
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [&] { return foreignPosts_ >= count; });
    }
    loop.runDue();
  }

  platform::testing::FakeMainLoop loop;

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable posted_;
  int foreignPosts_ = 0;
};

}  // namespace velto::live::testing
