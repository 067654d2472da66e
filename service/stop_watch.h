#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velto::service {

// What ends the service: SIGTERM or SIGINT, or the end of the process that
// started it (the desktop app may die without a chance to send SIGTERM).
class StopWatch {
 public:
  enum class Reason { signal, parentGone, serverEnded };

  // Blocks SIGTERM and SIGINT for the calling thread and every thread it
  // starts afterwards, so they arrive only here; call before starting any
  // thread. Nothing, with the reason in `error`, when the watch cannot be
  // set up. A parent that is already gone is reported by wait() at once.
  static std::optional<StopWatch> arm(pid_t parent, std::string& error);

  StopWatch(StopWatch&& other) noexcept;
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  StopWatch& operator=(StopWatch&&) = delete;
  ~StopWatch();

  // Any thread: the server stopped on its own.
  void serverEnded();

  Reason wait();

 private:
  StopWatch(int signalFd, int parentFd, int endedFd) : signalFd_(signalFd), parentFd_(parentFd), endedFd_(endedFd) {}

  int signalFd_ = -1;
  int parentFd_ = -1;  // -1 when the parent was gone before the watch began
  int endedFd_ = -1;
};

}  // namespace velto::service
