/*
 * Turns three different stop events into readable descriptors, so that a single poll can wait for
 * them together: a signalfd for the signals, a pidfd for the parent and an eventfd for the
 * server's own end. arm() opens them and the object owns them until destroyed.
 */
#include "service/stop_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velto::service {

std::optional<StopWatch> StopWatch::arm(pid_t parent, std::string& error) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocking comes first: an unblocked SIGTERM would take its default action and kill the process
  // instead of reaching the signalfd.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
    error = "cannot block SIGTERM";
    return std::nullopt;
  }
  int signalFd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (signalFd < 0) {
    error = std::string("signalfd: ") + std::strerror(errno);
    return std::nullopt;
  }
  int parentFd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
  // ESRCH means the parent no longer exists, so parentFd stays -1 and wait() answers at once.
  if (parentFd < 0 && errno != ESRCH) {
    error = std::string("cannot watch the parent process: ") + std::strerror(errno);
    close(signalFd);
    return std::nullopt;
  }
  int endedFd = eventfd(0, EFD_CLOEXEC);
  if (endedFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    close(signalFd);
    if (parentFd >= 0) close(parentFd);
    return std::nullopt;
  }
  return StopWatch(signalFd, parentFd, endedFd);
}

StopWatch::StopWatch(StopWatch&& other) noexcept
    : signalFd_(other.signalFd_), parentFd_(other.parentFd_), endedFd_(other.endedFd_) {
  // Leaves the source empty so its destructor does not close the moved descriptors.
  other.signalFd_ = other.parentFd_ = other.endedFd_ = -1;
}

StopWatch::~StopWatch() {
  for (int fd : {signalFd_, parentFd_, endedFd_})
    if (fd >= 0) close(fd);
}

void StopWatch::serverEnded() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(endedFd_, &one, sizeof one);
}

StopWatch::Reason StopWatch::wait() {
  if (parentFd_ < 0) return Reason::parentGone;
  pollfd fds[] = {{signalFd_, POLLIN, 0}, {parentFd_, POLLIN, 0}, {endedFd_, POLLIN, 0}};
  while (poll(fds, 3, -1) < 0) {
    if (errno != EINTR) return Reason::serverEnded;
  }
  // When several are ready together, a signal wins, then the parent.
  if (fds[0].revents) return Reason::signal;
  if (fds[1].revents) return Reason::parentGone;
  return Reason::serverEnded;
}

}  // namespace velto::service
