#include "platform/linux/process_exit.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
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
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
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
