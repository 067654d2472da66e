#include "service/live_link.h"

#include <exception>

#include "service/live_report.h"
#include "service/live_snapshot.h"
#include "service/focus_report.h"

namespace velto::service {

LiveLink::LiveLink(MakeMainLoop makeLoop, MakeLiveHost makeHost)
    : makeHost_(std::move(makeHost)), asked_(std::make_shared<live::LiveSettings>()) {
  starting_ = true;
  thread_ = std::thread([this, makeLoop = std::move(makeLoop)] { run(makeLoop); });
  // Changes may come as soon as this returns: they need the loop.
  std::unique_lock lock(mutex_);
  started_.wait(lock, [this] { return !starting_; });
}

LiveLink::LiveLink(std::string reason)
    : asked_(std::make_shared<live::LiveSettings>()), unavailable_(std::move(reason)) {
  stopped_ = true;
}

LiveLink::~LiveLink() { stop(); }

void LiveLink::run(const MakeMainLoop& makeLoop) {
  std::unique_ptr<platform::MainLoop> loop;
  try {
    loop = makeLoop();
  } catch (const std::exception& error) {
    fail(std::string("实时连接未能启动：") + error.what());
  }
  {
    std::lock_guard lock(mutex_);
    loop_ = loop.get();
    if (!loop_ && unavailable_.empty()) unavailable_ = "实时连接未能启动。";
    starting_ = false;
  }
  started_.notify_all();
  if (!loop) return;
  loop->run();
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

void LiveLink::settingsChanged(const Json& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
  offerLocked();
}

void LiveLink::focusChanged(FocusState focus) {
  std::lock_guard lock(mutex_);
  focus_ = std::move(focus);
  if (config_.is_null()) return;
  // Another window of the same profile changes nothing the runtime applies.
  std::string before = active_.profile;
  active_ = activeProfile(config_, focus_);
  if (active_.profile != before) offerLocked();
}

void LiveLink::offerLocked() {
  active_ = activeProfile(config_, focus_);
  auto settings = liveSettingsFrom(config_, active_.profile);
  asked_ = settings;
  if (stopped_ || !loop_) return;
  loop_->post([this, settings = std::move(settings)] { applyOnLoop(settings); });
}

void LiveLink::applyOnLoop(std::shared_ptr<const live::LiveSettings> settings) {
  if (!host_) {
    {
      std::lock_guard lock(mutex_);
      if (!unavailable_.empty()) return;
    }
    if (!settings->enabled) return;  // nothing to start for
    // Each time the link is turned on again, a host that could not be made
    // is tried again: the user may have fixed what stood in the way.
    std::unique_ptr<LiveHost> host;
    std::string failure;
    try {
      host = makeHost_(*loop_);
      if (!host) failure = "实时连接未能启动。";
    } catch (const std::exception& error) {
      failure = std::string("实时连接未能启动：") + error.what();
    }
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
    failure_ = std::move(failure);
    if (!host_) return;
  }
  try {
    host_->runtime().apply(std::move(settings));
  } catch (const std::exception& error) {
    // A runtime that cannot take its settings lets the keyboard go rather
    // than go on with the old ones.
    endOnLoop();
    std::lock_guard lock(mutex_);
    failure_ = std::string("实时连接出错，已停止：") + error.what();
  }
}

// On the loop: every key released, the keyboard let go, the host gone.
void LiveLink::endOnLoop() {
  if (!host_) return;
  try {
    host_->runtime().stop();
  } catch (const std::exception&) {
    // Destroying the runtime releases what it holds all the same.
  }
  std::unique_ptr<LiveHost> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(host_);
  }
}

void LiveLink::fail(std::string why) {
  std::lock_guard lock(mutex_);
  if (unavailable_.empty()) unavailable_ = std::move(why);
}

Json LiveLink::describe() const {
  std::lock_guard lock(mutex_);
  Json report;
  if (!unavailable_.empty()) {
    report = liveReport(nullptr, *asked_, unavailable_);
  } else if (!host_ && !failure_.empty()) {
    report = liveReport(nullptr, *asked_, failure_);
  } else {
    auto state = host_ ? host_->runtime().state() : nullptr;
    report = liveReport(state.get(), *asked_, "");
  }
  report["focus"] = focusReport(focus_, active_);
  return report;
}

std::shared_ptr<const live::LiveState> LiveLink::state() const {
  std::lock_guard lock(mutex_);
  return host_ ? host_->runtime().state() : nullptr;
}

void LiveLink::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (loop_) {
      loop_->post([this] {
        endOnLoop();
        loop_->quit();
      });
    }
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace velto::service
