#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/focus_source.h"
#include "platform/linux/poll_main_loop.h"

namespace velto::platform::linux_focus::testing {

// A focus source on a loop thread of its own, as the service runs it; what
// it reports is queued for the test to wait on.
class Follower {
 public:
  using Make = std::function<std::unique_ptr<FocusSource>(MainLoop&)>;

  explicit Follower(const Make& make) : loop_(newPollMainLoop()) {
    thread_ = std::thread([this] { loop_->run(); });
    std::promise<bool> started;
    loop_->post([&] {
      source_ = make(*loop_);
      started.set_value(source_ && source_->start([this](const FocusedApp& app) { push(app); }, error_));
    });
    ok_ = started.get_future().get();
  }
  ~Follower() {
    std::promise<void> gone;
    loop_->post([&] {
      source_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
    loop_->quit();
    thread_.join();
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Does `act` until a report that `wanted` accepts comes, at most `tries`
  // times a second apart: a window manager ignores an activation of a
  // window it has not taken in yet, which a loaded machine makes likely.
  std::optional<FocusedApp> after(const std::function<void()>& act,
                                  const std::function<bool(const FocusedApp&)>& wanted, int tries = 10) {
    for (int i = 0; i < tries; ++i) {
      act();
      if (auto app = next(wanted, std::chrono::seconds(1))) return app;
    }
    return std::nullopt;
  }

  // The next report that `wanted` accepts, skipping the others (such as the
  // empty focus between two windows); none within the limit.
  std::optional<FocusedApp> next(const std::function<bool(const FocusedApp&)>& wanted,
                                 std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!seen_.empty()) {
        FocusedApp app = seen_.front();
        seen_.pop_front();
        if (wanted(app)) return app;
      }
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && seen_.empty()) return std::nullopt;
    }
  }

 private:
  void push(const FocusedApp& app) {
    std::lock_guard lock(mutex_);
    seen_.push_back(app);
    arrived_.notify_all();
  }

  std::unique_ptr<MainLoop> loop_;
  std::thread thread_;
  std::unique_ptr<FocusSource> source_;
  bool ok_ = false;
  std::string error_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<FocusedApp> seen_;
};

}  // namespace velto::platform::linux_focus::testing
