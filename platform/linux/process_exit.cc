#include "platform/linux/process_exit.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <utility>

namespace velto::platform {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

namespace {

// Whether process pid has ended. A process that has exited but is not yet
// reaped still takes signals, so kill() alone never sees a zombie: a child
// of ours is asked with waitid without collecting its status (which stays
// for waitpid), any other process by its state in /proc.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  // Read with plain read(2): a process reaped between the open and the read
  // makes the read fail with ESRCH, which a C++ stream would throw.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return true;
  std::string line(buffer, static_cast<std::size_t>(n));
  // "pid (name) state ...": the name may hold anything, ')' included.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

MainLoop::SourceId pollUntilGone(MainLoop& loop, pid_t pid, MainLoop::Task task) {
  auto shared = std::make_shared<MainLoop::Task>(std::move(task));
  auto id = std::make_shared<MainLoop::SourceId>(0);
  *id = loop.repeatEvery(std::chrono::milliseconds(50), [&loop, pid, shared, id] {
    if (!hasEnded(pid)) return;
    loop.cancel(*id);
    (*shared)();
  });
  return *id;
}

}  // namespace velto::platform
