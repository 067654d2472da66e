#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velto::platform {

// The path of the executable that process pid runs, as the kernel recorded
// it; none when the process is gone or not ours to inspect.
std::optional<std::string> executablePath(pid_t pid);

}  // namespace velto::platform
