#include "platform/linux/process_exit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <utility>

namespace velto::platform {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

MainLoop::SourceId pollUntilGone(MainLoop& loop, pid_t pid, MainLoop::Task task) {
  auto shared = std::make_shared<MainLoop::Task>(std::move(task));
  auto id = std::make_shared<MainLoop::SourceId>(0);
  *id = loop.repeatEvery(std::chrono::milliseconds(50), [&loop, pid, shared, id] {
    if (kill(pid, 0) == 0 || errno != ESRCH) return;
    loop.cancel(*id);
    (*shared)();
  });
  return *id;
}

}  // namespace velto::platform
