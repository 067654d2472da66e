#include "platform/linux/poll_main_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/process_exit.h"
#include "platform/unique_fd.h"

namespace velto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Signals reach the loop as bytes in a pipe: the handler only writes the
// signal's number, which is safe at any point, and the loop reads it on its
// own thread. One pipe for the process, made on the first watch and kept.
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  ssize_t ignored = write(signalPipe[1], &byte, 1);  // a full pipe already holds a wake-up
  (void)ignored;
  errno = saved;
}

// How many watches each signal has, and what to restore after the last.
struct Disposition {
  int watches = 0;
  struct sigaction previous {};
};
std::array<Disposition, NSIG> dispositions;

void catchSignal(int signal) {
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) signalPipe[0] = signalPipe[1] = -1;
  Disposition& d = dispositions.at(static_cast<std::size_t>(signal));
  if (d.watches++ > 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, &d.previous);
}

void releaseSignal(int signal) {
  Disposition& d = dispositions.at(static_cast<std::size_t>(signal));
  if (--d.watches == 0) sigaction(signal, &d.previous, nullptr);
}

class PollMainLoop final : public MainLoop {
 public:
  PollMainLoop() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~PollMainLoop() override {
    for (auto& [id, source] : sources_)
      if (source.kind == Kind::signal) releaseSignal(source.key);
  }

  SourceId post(Task task) override {
    SourceId id = add(Source(Kind::posted, std::move(task)));
    wakeUp();  // from another thread, the loop may be asleep in ppoll
    return id;
  }

  SourceId postAfter(std::chrono::milliseconds delay, Task task) override {
    return addTimer(std::move(task), Clock::now() + std::max(delay, std::chrono::milliseconds(0)), {});
  }

  // A fixed grid of deadlines (start + k × period): never early, late only
  // by the scheduler, and a missed period is skipped rather than run twice.
  SourceId repeatEvery(std::chrono::milliseconds period, Task task) override {
    period = std::max(period, std::chrono::milliseconds(1));
    return addTimer(std::move(task), Clock::now() + period, period);
  }

  SourceId watchReadable(int fd, Task task) override {
    return add(Source(Kind::fd, std::move(task), fd));
  }

  SourceId watchSignal(int signal, Task task) override {
    catchSignal(signal);
    return add(Source(Kind::signal, std::move(task), signal));
  }

  SourceId watchProcessExit(pid_t pid, Task task) override {
    UniqueFd pidfd(pidfdOpen(pid));
    if (pidfd.get() < 0 && errno == ESRCH) return post(std::move(task));
    if (pidfd.get() < 0) return pollUntilGone(*this, pid, std::move(task));
    Source source(Kind::process, std::move(task), pidfd.get());
    source.owned = std::move(pidfd);
    return add(std::move(source));
  }

  void cancel(SourceId id) override {
    Source gone;
    {
      std::lock_guard lock(mutex_);
      auto found = sources_.find(id);
      if (found == sources_.end()) return;
      gone = std::move(found->second);
      sources_.erase(found);
    }
    if (gone.kind == Kind::signal) releaseSignal(gone.key);
  }

  void run() override {
    quit_ = false;
    while (!quit_) pass();
  }

  void quit() override {
    quit_ = true;
    wakeUp();
  }

 private:
  enum class Kind { posted, timer, fd, signal, process };
  struct Source {
    Source() = default;
    Source(Kind kind, Task task, int key = -1) : kind(kind), task(std::move(task)), key(key) {}
    Kind kind = Kind::posted;
    Task task;
    Clock::time_point deadline{};
    std::chrono::milliseconds period{0};  // zero for a one-shot timer
    int key = -1;                         // the descriptor or the signal
    UniqueFd owned;                       // a process watch's pidfd
  };

  SourceId add(Source source) {
    std::lock_guard lock(mutex_);
    SourceId id = ++lastId_;
    sources_.emplace(id, std::move(source));
    return id;
  }

  SourceId addTimer(Task task, Clock::time_point deadline, std::chrono::milliseconds period) {
    Source source(Kind::timer, std::move(task));
    source.deadline = deadline;
    source.period = period;
    return add(std::move(source));
  }

  void wakeUp() {
    std::uint64_t one = 1;
    ssize_t ignored = write(wake_.get(), &one, sizeof one);  // only fails when the counter is already huge
    (void)ignored;
  }

  // One wait and everything it found ready.
  void pass() {
    wait();
    Clock::time_point now = Clock::now();
    for (SourceId id : posted_)
      if (!quit_) runOnce(id);
    for (SourceId id : dueTimers(now))
      if (!quit_) runTimer(id, now);
    for (int signal : receivedSignals())
      for (SourceId id : watchesOf(Kind::signal, signal))
        if (!quit_) runRepeating(id);
    for (std::size_t i = 0; i < polled_.size(); ++i) {
      if (polled_[i].revents == 0 || owners_[i] == 0 || quit_) continue;
      if (kindOf(owners_[i]) == Kind::process) {
        runOnce(owners_[i]);
      } else {
        runRepeating(owners_[i]);
      }
    }
  }

  // Sleeps in ppoll until a descriptor is ready, a task is posted, a signal
  // arrives or the next timer is due. Notes the posted tasks it saw, so
  // those posted while they run wait for the next pass.
  void wait() {
    polled_.clear();
    owners_.clear();
    posted_.clear();
    polled_.push_back({wake_.get(), POLLIN, 0});
    owners_.push_back(0);
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(mutex_);
      bool signals = false;
      for (auto& [id, s] : sources_) {
        if (s.kind == Kind::posted) posted_.push_back(id);
        if (s.kind == Kind::timer && (!next || s.deadline < *next)) next = s.deadline;
        if (s.kind == Kind::signal) signals = true;
        if (s.kind == Kind::fd || s.kind == Kind::process) {
          polled_.push_back({s.key, POLLIN, 0});
          owners_.push_back(id);
        }
      }
      if (signals) {
        polled_.push_back({signalPipe[0], POLLIN, 0});
        owners_.push_back(0);
        signalsAt_ = polled_.size() - 1;
      } else {
        signalsAt_ = 0;
      }
    }
    timespec timeout{};
    timespec* limit = nullptr;
    if (posted_.empty() && next) {
      auto left = std::max(Clock::duration::zero(), *next - Clock::now());
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout = {static_cast<time_t>(seconds.count()),
                 static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      limit = &timeout;
    } else if (!posted_.empty()) {
      limit = &timeout;
    }
    interrupted_ = ppoll(polled_.data(), polled_.size(), limit, nullptr) < 0;
    if (interrupted_)
      for (pollfd& p : polled_) p.revents = 0;  // EINTR: a signal, read from its pipe below
    if (polled_[0].revents != 0) {
      std::uint64_t count;
      ssize_t ignored = read(wake_.get(), &count, sizeof count);
      (void)ignored;
    }
  }

  // What the signal pipe holds, when this pass saw it readable or was
  // interrupted by a signal.
  std::vector<int> receivedSignals() {
    std::vector<int> signals;
    if (signalsAt_ == 0 || (polled_[signalsAt_].revents == 0 && !interrupted_)) return signals;
    unsigned char bytes[64];
    ssize_t n;
    while ((n = read(signalPipe[0], bytes, sizeof bytes)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (std::find(signals.begin(), signals.end(), bytes[i]) == signals.end()) signals.push_back(bytes[i]);
    return signals;
  }

  std::vector<SourceId> dueTimers(Clock::time_point now) {
    std::vector<std::pair<Clock::time_point, SourceId>> due;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, s] : sources_)
        if (s.kind == Kind::timer && s.deadline <= now) due.emplace_back(s.deadline, id);
    }
    std::sort(due.begin(), due.end());
    std::vector<SourceId> ids;
    for (auto& [deadline, id] : due) ids.push_back(id);
    return ids;
  }

  std::vector<SourceId> watchesOf(Kind kind, int key) {
    std::vector<SourceId> ids;
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : sources_)
      if (s.kind == kind && s.key == key) ids.push_back(id);
    return ids;
  }

  std::optional<Kind> kindOf(SourceId id) {
    std::lock_guard lock(mutex_);
    auto found = sources_.find(id);
    if (found == sources_.end()) return std::nullopt;
    return found->second.kind;
  }

  // A one-shot source is gone before its task runs, so the task may post or
  // cancel freely; a pidfd closes with it.
  void runOnce(SourceId id) {
    Source source;
    {
      std::lock_guard lock(mutex_);
      auto found = sources_.find(id);
      if (found == sources_.end()) return;
      source = std::move(found->second);
      sources_.erase(found);
    }
    source.task();
  }

  void runTimer(SourceId id, Clock::time_point now) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      auto found = sources_.find(id);
      if (found == sources_.end()) return;
      Source& s = found->second;
      if (s.period.count() == 0) {
        task = std::move(s.task);
        sources_.erase(found);
      } else {
        while (s.deadline <= now) s.deadline += s.period;
        task = s.task;
      }
    }
    task();
  }

  // The source stays; its task is copied out, so cancelling it from inside
  // the task is safe.
  void runRepeating(SourceId id) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      auto found = sources_.find(id);
      if (found == sources_.end()) return;
      task = found->second.task;
    }
    task();
  }

  UniqueFd wake_;
  std::mutex mutex_;
  SourceId lastId_ = 0;
  std::map<SourceId, Source> sources_;
  std::atomic<bool> quit_ = false;
  // What the current pass waited on, kept between passes to reuse their room.
  std::vector<pollfd> polled_;
  std::vector<SourceId> owners_;
  std::vector<SourceId> posted_;
  std::size_t signalsAt_ = 0;  // the signal pipe's place in polled_, 0 when not watched
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<MainLoop> newPollMainLoop() { return std::make_unique<PollMainLoop>(); }

}  // namespace velto::platform
