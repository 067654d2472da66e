/*
 * Runs a focus source on a thread with its own loop: the constructor waits for that loop,
 * startOnLoop makes the source and reports the outcome, and seen reports later changes. The mutex
 * guards the loop pointer and the ready flag.
 */
#include "service/focus_follower.h"

namespace velto::service {

FocusFollower::FocusFollower(std::function<std::unique_ptr<platform::MainLoop>()> makeLoop,
                             MakeFocusSource makeSource, std::function<void(FocusState)> changed)
    : makeSource_(std::move(makeSource)), changed_(std::move(changed)) {
  // Started in the body because run uses members declared after thread_.
  thread_ = std::thread([this, makeLoop = std::move(makeLoop)] { run(makeLoop); });
  std::unique_lock lock(mutex_);
  started_.wait(lock, [this] { return ready_; });
}

FocusFollower::~FocusFollower() {
  {
    std::lock_guard lock(mutex_);
    if (loop_) {
      loop_->post([this] {
        // The source is destroyed on the thread that uses it, before the loop ends.
        source_.reset();
        loop_->quit();
      });
    }
  }
  if (thread_.joinable()) thread_.join();
}

void FocusFollower::run(const std::function<std::unique_ptr<platform::MainLoop>()>& makeLoop) {
  std::unique_ptr<platform::MainLoop> loop = makeLoop();
  {
    std::lock_guard lock(mutex_);
    loop_ = loop.get();
    ready_ = true;
  }
  started_.notify_all();
  if (!loop) return;
  loop->post([this] { startOnLoop(); });
  loop->run();
  // Cleared before the local loop is destroyed, so the destructor can't post to a dead loop.
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

void FocusFollower::startOnLoop() {
  std::string why;
  source_ = makeSource_(*loop_, why);
  if (!source_) {
    state_.reason = why.empty() ? "这个会话不能跟随当前应用，只能固定配置。" : why;
    changed_(state_);
    return;
  }
  state_.backend = source_->kind();
  std::string error;
  // The source tells what is in front at once; it is followed from then on.
  state_.following = true;
  // start may call seen at once, so `following` is already set and is taken back on failure.
  if (!source_->start([this](const platform::FocusedApp& app) { seen(app); }, error)) {
    state_.following = false;
    state_.reason = error;
    source_.reset();
  }
  changed_(state_);
}

void FocusFollower::seen(const platform::FocusedApp& app) {
  if (app.empty() || isOwnWindow(app)) return;
  if (state_.app && *state_.app == app) return;
  state_.app = app;
  changed_(state_);
}

}  // namespace velto::service
