#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace velto::platform {

// The program's main thread as an event loop: tasks, timers and watches all
// run their callbacks on the thread that called run(), one at a time, so the
// state they touch needs no lock.
//
// Every add/watch call answers a source id (never 0) that cancel() takes.
// A one-shot source (post, postAfter) is gone once its task ran; the others
// fire until cancelled. Cancelling from inside the source's own callback is
// allowed; cancelling an id that is already gone does nothing.
class MainLoop {
 public:
  using SourceId = std::uint64_t;
  using Task = std::function<void()>;

  virtual ~MainLoop() = default;

  // Runs the task on the loop as soon as it is idle. The one call that may be
  // made from any thread: workers hand their results back through it.
  virtual SourceId post(Task task) = 0;

  // Runs the task once, after the delay.
  virtual SourceId postAfter(std::chrono::milliseconds delay, Task task) = 0;

  // Runs the task every period, the first time one period from now. The loop
  // may let a firing slip by a few milliseconds so it can share wake-ups with
  // other timers; it never fires early.
  virtual SourceId repeatEvery(std::chrono::milliseconds period, Task task) = 0;

  // Runs the task whenever fd is readable, at end of file, or in error (the
  // task finds out which by reading). The fd stays owned by the caller.
  virtual SourceId watchReadable(int fd, Task task) = 0;

  // Runs the task on the loop each time the signal arrives; while the watch
  // exists the signal no longer has its default effect on the process.
  // SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH and SIGCONT only.
  virtual SourceId watchSignal(int signal, Task task) = 0;

  // Runs the task once when process pid exits (any process, not only a
  // child; a child's status is still there for waitpid afterwards). A process
  // that is already gone fires at once.
  virtual SourceId watchProcessExit(pid_t pid, Task task) = 0;

  virtual void cancel(SourceId id) = 0;

  // Dispatches until quit() is called (from a callback or another thread).
  virtual void run() = 0;
  virtual void quit() = 0;
};

}  // namespace velto::platform
