#pragma once

#include <sys/types.h>

#include "platform/main_loop.h"

namespace velto::platform {

// pidfd_open(2): a descriptor that turns readable once process pid has
// exited; -1 with errno when there is no such process (ESRCH) or the kernel
// offers no pidfds (before 5.3, or a seccomp filter that refuses it).
int pidfdOpen(pid_t pid);

// Where no pidfd can be had: looks for the process every 50 ms and runs the
// task once it has ended, a zombie included (a child's status stays for
// waitpid). The id cancels it like any other source.
MainLoop::SourceId pollUntilGone(MainLoop& loop, pid_t pid, MainLoop::Task task);

}  // namespace velto::platform
