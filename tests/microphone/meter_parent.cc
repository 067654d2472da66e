// velto-meter-parent: runs the microphone helper beside it in "--meter" mode
// as its direct parent, the way the bundle's programs start it. Whoever runs
// it gets levels, so it lives only in the test bundle (meter-bundle/), never
// in the product bundle. Standard
// input and output pass straight through, so the caller supplies the pipe the
// helper reads and sees its lines. Termination signals are passed on to the
// helper, and the exit status is the helper's own.
//
//   velto-meter-parent            wait for the helper to end
//   velto-meter-parent --for MS   send the helper SIGTERM after MS ms
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace {

volatile sig_atomic_t helperPid = 0;

void passOn(int signal) {
  if (helperPid > 0) kill(helperPid, signal);
}

bool parseMs(const char* text, long& ms) {
  std::string_view s(text);
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), ms);
  return error == std::errc() && end == s.data() + s.size() && ms >= 0;
}

int usage() {
  std::fputs("usage: velto-meter-parent [--for MS]\n", stderr);
  return 64;
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long ms = -1;
  bool timed = argc == 3 && std::strcmp(argv[1], "--for") == 0 && parseMs(argv[2], ms);
  if (!timed && argc != 1) return usage();

  auto self = velto::platform::executablePath(getpid());
  if (!self) {
    std::fputs("velto-meter-parent: cannot find its own executable\n", stderr);
    return 1;
  }
  std::string helper = self->substr(0, self->rfind('/') + 1) + "velto-microphone";

  // Held back until the helper exists, so that one arriving before the fork
  // is passed on rather than lost.
  sigset_t passed, unblocked;
  sigemptyset(&passed);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&passed, signal);
  sigprocmask(SIG_BLOCK, &passed, &unblocked);
  struct sigaction action {};
  action.sa_handler = passOn;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);

  pid_t child = fork();
  if (child < 0) {
    std::perror("velto-meter-parent: fork");
    return 1;
  }
  if (child == 0) {
    // The helper starts as any program does: default effects, nothing blocked.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &fallback, nullptr);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    execl(helper.c_str(), helper.c_str(), "--meter", static_cast<char*>(nullptr));
    std::perror("velto-meter-parent: exec");
    _exit(127);
  }
  helperPid = child;
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);

  if (timed) {
    // The pidfd turns readable when the helper exits before the time is up.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{pidfd, POLLIN, 0};
      int ready = poll(&entry, pidfd >= 0 ? 1 : 0, static_cast<int>(left.count()));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;
    }
    if (pidfd >= 0) close(pidfd);
    kill(child, SIGTERM);
  }

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exitStatusOf(status);
}
