#include "platform/linux/glib_main_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/linux/process_exit.h"

namespace velto::platform {
namespace {

class GlibMainLoop;

// What a GLib source carries: the task and how to forget the source once it
// is done. Freed by GLib through destroyEntry when the source goes away.
struct Entry {
  GlibMainLoop* loop;
  MainLoop::SourceId id;
  MainLoop::Task task;
  bool once;
  int ownedFd = -1;  // the pidfd of a process watch
  gint64 period = 0;  // µs, for repeating timers
  gint64 deadline = 0;  // µs of g_get_monotonic_time, for repeating timers
};

void destroyEntry(gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  if (entry->ownedFd >= 0) close(entry->ownedFd);
  delete entry;
}

class GlibMainLoop final : public MainLoop {
 public:
  GlibMainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

  ~GlibMainLoop() override {
    std::unordered_map<SourceId, GSource*> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(sources_);
    }
    for (auto& [id, source] : left) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_loop_unref(loop_);
  }

  SourceId post(Task task) override {
    return attach(g_idle_source_new(), G_SOURCE_FUNC(fireOnce), std::move(task), true);
  }

  SourceId postAfter(std::chrono::milliseconds delay, Task task) override {
    return attach(g_timeout_source_new(static_cast<guint>(std::max<long long>(0, delay.count()))),
                  G_SOURCE_FUNC(fireOnce), std::move(task), true);
  }

  // GLib's own timeouts re-arm from the moment they were dispatched, so a
  // 40 ms timer slowly drifts. This one keeps a fixed grid of deadlines
  // (start + k × period) through g_source_set_ready_time: it never fires
  // early, fires late only by the poll's millisecond rounding and the
  // scheduler, and skips whole periods it missed instead of bunching up.
  SourceId repeatEvery(std::chrono::milliseconds period, Task task) override {
    static GSourceFuncs funcs = {nullptr, nullptr, dispatchRepeating, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(GSource));
    gint64 periodUs = std::max<long long>(1, period.count()) * 1000;
    SourceId id = attach(source, nullptr, std::move(task), false, -1, [&](Entry& entry) {
      entry.period = periodUs;
      entry.deadline = g_get_monotonic_time() + periodUs;
      g_source_set_ready_time(source, entry.deadline);
    });
    return id;
  }

  SourceId watchReadable(int fd, Task task) override {
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    return attach(source, G_SOURCE_FUNC(fireFd), std::move(task), false);
  }

  SourceId watchSignal(int signal, Task task) override {
    return attach(g_unix_signal_source_new(signal), G_SOURCE_FUNC(fireRepeat), std::move(task), false);
  }

  SourceId watchProcessExit(pid_t pid, Task task) override {
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0 && errno == ESRCH) return post(std::move(task));
    if (pidfd < 0) return pollUntilGone(*this, pid, std::move(task));
    // A pidfd turns readable when the process has exited.
    GSource* source = g_unix_fd_source_new(pidfd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    return attach(source, G_SOURCE_FUNC(fireFdOnce), std::move(task), true, pidfd);
  }

  void cancel(SourceId id) override {
    GSource* source = forget(id);
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
  }

  void run() override { g_main_loop_run(loop_); }
  void quit() override { g_main_loop_quit(loop_); }

 private:
  template <typename Setup = void (*)(Entry&)>
  SourceId attach(GSource* source, GSourceFunc callback, Task task, bool once, int ownedFd = -1,
                  Setup setup = [](Entry&) {}) {
    auto* entry = new Entry{this, 0, std::move(task), once, ownedFd};
    SourceId id;
    {
      std::lock_guard lock(mutex_);
      id = entry->id = ++lastId_;
      sources_.emplace(id, source);  // the map keeps the reference g_*_new gave us
    }
    setup(*entry);
    g_source_set_callback(source, callback, entry, destroyEntry);
    // From here on the loop thread may run and free the entry at any moment.
    g_source_attach(source, nullptr);
    return id;
  }

  GSource* forget(SourceId id) {
    std::lock_guard lock(mutex_);
    auto found = sources_.find(id);
    if (found == sources_.end()) return nullptr;
    GSource* source = found->second;
    sources_.erase(found);
    return source;
  }

  static gboolean fireOnce(gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    // Forget first: the task may post or cancel, and the id is spent either way.
    if (GSource* source = entry->loop->forget(entry->id)) g_source_unref(source);
    entry->task();
    return G_SOURCE_REMOVE;
  }

  static gboolean fireRepeat(gpointer data) {
    static_cast<Entry*>(data)->task();
    return G_SOURCE_CONTINUE;
  }

  static gboolean fireFd(gint, GIOCondition, gpointer data) { return fireRepeat(data); }
  static gboolean fireFdOnce(gint, GIOCondition, gpointer data) { return fireOnce(data); }

  static gboolean dispatchRepeating(GSource* source, GSourceFunc, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    gint64 now = g_get_monotonic_time();
    while (entry->deadline <= now) entry->deadline += entry->period;
    g_source_set_ready_time(source, entry->deadline);
    entry->task();
    return G_SOURCE_CONTINUE;
  }

  GMainLoop* loop_;
  std::mutex mutex_;
  SourceId lastId_ = 0;
  std::unordered_map<SourceId, GSource*> sources_;
};

}  // namespace

std::unique_ptr<MainLoop> newGlibMainLoop() { return std::make_unique<GlibMainLoop>(); }

}  // namespace velto::platform
