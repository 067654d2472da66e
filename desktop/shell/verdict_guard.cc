#include "desktop/shell/verdict_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

namespace velto::shell {
namespace {

using Clock = std::chrono::steady_clock;

// A verdict is a receipt of a few hundred bytes; anything far longer is
// passed on but never taken for one.
constexpr std::size_t longestVerdict = 64 * 1024;

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads our output any more; keep guarding
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Watches the child's output for its verdict line.
class VerdictScanner {
 public:
  void feed(const char* data, std::size_t size) {
    for (const char* c = data; c != data + size; ++c) {
      if (*c == '\n') {
        if (!tooLong_ && isVerdictLine(line_)) seen_ = true;
        line_.clear();
        tooLong_ = false;
      } else if (line_.size() < longestVerdict) {
        line_ += *c;
      } else {
        tooLong_ = true;
      }
    }
  }
  bool seen() const { return seen_; }
  // Output ended inside a line: ours must start on a line of its own.
  bool midLine() const { return !line_.empty() || tooLong_; }

 private:
  std::string line_;
  bool tooLong_ = false;
  bool seen_ = false;
};

std::string describe(int status) {
  if (WIFEXITED(status)) return "the app exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "the app was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "the app ended";
}

// A stop asked of the guard: set by its signal handler, looked at on every
// turn. A handler rather than a blocked mask: libraries the app links may
// have started threads of their own before main, and any of them could take
// a signal that the guard's thread blocks.
volatile sig_atomic_t stopSignal = 0;

void onStop(int signal) { stopSignal = signal; }

// The child's end is looked for at this pace rather than waited for through
// SIGCHLD, so that no signal disposition of the app's libraries matters.
constexpr int watchIntervalMs = 50;

int guard(pid_t child, int output, const VerdictGuard& limits) {
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  std::optional<Clock::time_point> killAt;    // a stop was asked for; kill then
  std::optional<Clock::time_point> drainEnd;  // the child ended; its output may still be in flight
  std::optional<int> status;
  std::string reason;
  VerdictScanner verdict;
  bool outputOpen = true;

  auto stop = [&](std::string why) {
    if (status || killAt) return;
    reason = std::move(why);
    kill(child, SIGTERM);
    killAt = Clock::now() + limits.grace;
  };

  for (;;) {
    // Programs the app started may keep its output open after it ended;
    // what they still write is passed on for a moment, then the verdict is
    // settled.
    if (status && (!outputOpen || Clock::now() >= *drainEnd)) break;
    pollfd fd{outputOpen ? output : -1, POLLIN, 0};
    if (poll(&fd, 1, watchIntervalMs) < 0 && errno != EINTR) break;
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      ssize_t n = read(output, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        outputOpen = false;
      } else if (n > 0) {
        writeAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(n));
        verdict.feed(buffer, static_cast<std::size_t>(n));
      }
    }
    int raw = 0;
    if (!status && waitpid(child, &raw, WNOHANG) == child) {
      status = raw;
      drainEnd = Clock::now() + std::min(limits.grace, std::chrono::milliseconds(2000));
    }
    if (int signal = stopSignal)
      stop(std::string("the interface self-test was stopped by ") + strsignal(signal));
    if (!status && Clock::now() >= deadline)
      stop("the interface self-test did not finish within " + std::to_string(limits.deadline.count() / 1000) +
           " seconds");
    if (!status && killAt && Clock::now() >= *killAt) {
      kill(child, SIGKILL);
      killAt = Clock::time_point::max();
    }
  }
  if (!status) {
    // poll itself failed: nothing more can be watched.
    kill(child, SIGKILL);
    int raw = 0;
    waitpid(child, &raw, 0);
    status = raw;
  }

  if (verdict.seen()) {
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return 128 + (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  }
  if (reason.empty()) reason = describe(*status) + " before its verdict";
  std::cerr << "velto: " << reason << '\n' << std::flush;
  const char* line = verdict.midLine() ? "\n{\"ui\":false}\n" : "{\"ui\":false}\n";
  writeAll(STDOUT_FILENO, line, strlen(line));
  return WIFEXITED(*status) && WEXITSTATUS(*status) != 0 ? WEXITSTATUS(*status) : 1;
}

}  // namespace

bool isVerdictLine(const std::string& line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object()) return false;
  auto ui = parsed.find("ui");
  return ui != parsed.end() && ui->is_boolean();
}

std::optional<int> standGuard(const VerdictGuard& limits) {
  int output[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  // Caught before the fork, so that none is lost between it and the
  // guard's first look; the child puts the defaults back.
  struct sigaction stop {}, previous[3];
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  const int stops[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) sigaction(stops[i], &stop, &previous[i]);
  auto restore = [&] {
    for (int i = 0; i < 3; ++i) sigaction(stops[i], &previous[i], nullptr);
  };
  const pid_t guardPid = getpid();
  const pid_t child = fork();
  if (child < 0) {
    restore();
    close(output[0]);
    close(output[1]);
    return std::nullopt;
  }
  if (child == 0) {
    restore();
    // A guard that is killed outright takes the app with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != guardPid) raise(SIGTERM);
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    return std::nullopt;
  }
  close(output[1]);
  const int status = guard(child, output[0], limits);
  close(output[0]);
  restore();
  stopSignal = 0;
  return status;
}

}  // namespace velto::shell
