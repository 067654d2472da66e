#include "service/dashboard_feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>

namespace velto::service {
namespace {

constexpr std::size_t longestStatusLine = 32;

LocalTime localNow(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return LocalTime{.year = parts.tm_year + 1900,
                   .month = parts.tm_mon + 1,
                   .day = parts.tm_mday,
                   .hour = parts.tm_hour,
                   .minute = parts.tm_min,
                   .second = std::min(parts.tm_sec, 59),
                   .weekday = parts.tm_wday == 0 ? 7 : parts.tm_wday};
}

// Milliseconds to just past the next whole second, so each stamp names the
// second it is sent in.
std::chrono::milliseconds untilNextSecond(std::chrono::system_clock::time_point now) {
  auto into = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return std::chrono::milliseconds(1000) - into + std::chrono::milliseconds(2);
}

}  // namespace

DashboardFeed::DashboardFeed(const Catalog& catalog, RecordStream& stream, MakeMainLoop makeLoop,
                             platform::ProcessLauncher& launcher, std::filesystem::path helper)
    : catalog_(catalog), stream_(stream), launcher_(launcher), helper_(std::move(helper)) {
  model_ = std::make_unique<DashboardModel>(catalog_);
  std::mutex started;
  std::condition_variable ready;
  bool up = false;
  thread_ = std::thread([&, makeLoop = std::move(makeLoop)] {
    std::unique_ptr<platform::MainLoop> loop;
    try {
      loop = makeLoop();
    } catch (const std::exception&) {
      loop.reset();
    }
    {
      std::lock_guard lock(mutex_);
      loop_ = loop.get();
    }
    {
      std::lock_guard lock(started);
      up = true;
      ready.notify_all();
    }
    if (loop) run(makeLoop);
  });
  std::unique_lock lock(started);
  ready.wait(lock, [&] { return up; });
  stream_.onChange([this] { wake(); });
}

DashboardFeed::~DashboardFeed() { stop(); }

void DashboardFeed::run(const MakeMainLoop&) {
  platform::MainLoop& loop = *loop_;
  meter_ = std::make_unique<MeterSupervisor>(
      loop, launcher_, helper_,
      [this](int level) {
        model_->levelChanged(level);
        refresh();
      },
      [this] { publishMeter(); });
  checkStatus();
  tick();
  refresh();
  loop.run();
  // Ends the helper while the loop's sources still exist.
  meter_.reset();
  if (checking_ > 0) {
    launcher_.terminate(checking_);
    launcher_.reap(checking_);
  }
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

void DashboardFeed::readLiveStateFrom(LiveStateSource source) {
  std::lock_guard lock(mutex_);
  liveState_ = std::move(source);
}

void DashboardFeed::liveStateChanged() { wake(); }

void DashboardFeed::liveStateChanged(std::shared_ptr<const live::LiveState> state) {
  const std::size_t head = queueHead_.load(std::memory_order_relaxed);
  if (head - queueTail_.load(std::memory_order_acquire) < queueSize) {
    queue_[head % queueSize] = std::move(state);
    queueHead_.store(head + 1, std::memory_order_release);
  } else {
    overflowed_ = true;
  }
  wake();
}

// Many changes before the loop comes round make one refresh.
void DashboardFeed::wake() {
  if (woken_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  if (stopped_ || !loop_) {
    woken_ = false;
    return;
  }
  loop_->post([this] {
    woken_ = false;
    refresh();
  });
}

void DashboardFeed::settingsChanged(const Json& config) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !loop_) return;
  loop_->post([this, config] {
    model_->settingsChanged(config);
    refresh();
  });
}

bool DashboardFeed::view(std::uint64_t stream, bool visible, const std::string& profile) {
  return stream_.setView(stream, {visible, profile});
}

Json DashboardFeed::microphone() {
  {
    std::lock_guard lock(mutex_);
    // Each question asks the helper again: the user may have changed what
    // stood in the way.
    if (!stopped_ && loop_) loop_->post([this] { checkStatus(); });
  }
  return meterJson();
}

void DashboardFeed::refresh() {
  // Each state the runtime published since the last turn, in order.
  std::vector<std::shared_ptr<const live::LiveState>> states;
  std::size_t tail = queueTail_.load(std::memory_order_relaxed);
  const std::size_t head = queueHead_.load(std::memory_order_acquire);
  while (tail != head) {
    states.push_back(std::move(queue_[tail % queueSize]));
    queueTail_.store(++tail, std::memory_order_release);
  }
  for (auto& state : states) {
    model_->liveChanged(std::move(state));
    show();
  }
  if (!states.empty()) queued_ = true;
  // The queue is the runtime's own account, in order. The source is read
  // when it is all there is: no runtime that tells (yet), none any more
  // (it answers null), or a queue that overflowed.
  LiveStateSource source;
  {
    std::lock_guard lock(mutex_);
    source = liveState_;
  }
  auto current = source ? source() : nullptr;
  if (!queued_ || !current || overflowed_.exchange(false)) model_->liveChanged(std::move(current));
  // The level, the settings or a view may have changed as well.
  show();
}

void DashboardFeed::show() {
  auto state = model_->live();
  // The controls held, by name, for the page's picture: the mask cannot
  // tell a held control from a bound one.
  Json held = Json::array();
  if (state)
    for (const auto& control : state->heldControls) held.push_back(control);
  auto heldText = held.dump();
  if (heldText != lastHeld_) {
    lastHeld_ = heldText;
    stream_.publish("held", "held", heldText);
  }
  auto shown = stream_.shown();
  model_->viewChanged(shown.visible, shown.profile);
  meter_->want(model_->meterWanted());

  auto status = statusRecord(model_->status());
  if (status != lastStatus_) {
    lastStatus_ = status;
    stream_.publish("S", "", status);
  }
  if (auto step = model_->takeStep()) stream_.publish("D", "", *step);
}

void DashboardFeed::tick() {
  auto now = std::chrono::system_clock::now();
  auto time = localNow(now);
  stream_.publish("T", "", clockRecord(time));
  loop_->postAfter(untilNextSecond(std::chrono::system_clock::now()), [this] { tick(); });
}

// The helper's --status, read off the loop's descriptors without waiting.
void DashboardFeed::checkStatus() {
  if (checking_ > 0) return;
  auto child = launcher_.launchPiped(helper_, {"--status"});
  if (!child) {
    statusLine("UNAVAILABLE");
    return;
  }
  checking_ = child->pid;
  checkOutput_ = std::move(child->output);
  checkText_.clear();
  loop_->watchProcessExit(checking_, [this] {
    char buffer[64];
    ssize_t count;
    while ((count = ::read(checkOutput_.get(), buffer, sizeof buffer)) > 0 && checkText_.size() < longestStatusLine)
      checkText_.append(buffer, static_cast<std::size_t>(count));
    checkOutput_.close();
    launcher_.reap(checking_);
    checking_ = -1;
    auto end = checkText_.find('\n');
    statusLine(end == std::string::npos ? std::string() : checkText_.substr(0, end));
  });
}

void DashboardFeed::statusLine(std::string text) {
  if (text != "NOT_DETERMINED" && text != "RESTRICTED" && text != "DENIED" && text != "AUTHORIZED")
    text = "UNAVAILABLE";
  {
    std::lock_guard lock(mutex_);
    permission_ = std::move(text);
  }
  publishMeter();
}

Json DashboardFeed::meterJson() const {
  std::lock_guard lock(mutex_);
  return {{"status", permission_},
          {"wanted", report_.wanted},
          {"running", report_.running},
          {"problem", report_.problem},
          {"help", report_.help},
          {"restarts", report_.restarts}};
}

void DashboardFeed::publishMeter() {
  if (meter_) {
    std::lock_guard lock(mutex_);
    report_ = meter_->report();
  }
  auto text = meterJson().dump();
  if (text == lastMeter_) return;
  lastMeter_ = text;
  stream_.publish("meter", "meter", text);
}

void DashboardFeed::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (loop_) {
      platform::MainLoop* loop = loop_;
      loop_->post([loop] { loop->quit(); });
    }
  }
  stream_.onChange(nullptr);
  if (thread_.joinable()) thread_.join();
}

}  // namespace velto::service
