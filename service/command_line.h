#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

namespace velto::service {

struct ShowUsage {};
struct RunSelfTest {};
struct RunShell {
  pid_t parent = 0;
};
using Mode = std::variant<ShowUsage, RunSelfTest, RunShell>;

// The two launch forms are exact: "--self-test" alone, or "--shell --parent
// PID" in that order with PID a positive decimal number. Anything else is a
// usage error, so a desktop app and a service of different versions notice
// at once that they disagree.
Mode parseCommandLine(const std::vector<std::string>& args);

inline constexpr const char* usageText =
    "usage: velto-core --shell --parent PID\n"
    "       velto-core --self-test\n";

}  // namespace velto::service
