/*
 * Matches the argument list against the two launch forms by exact count and position, and answers
 * with the matching variant alternative. A process id that does not parse falls through to the
 * usage answer.
 */
#include "service/command_line.h"

#include <climits>

namespace velto::service {
namespace {

bool parsePid(const std::string& text, pid_t& pid) {
  // Ten digits are enough for INT_MAX, 2147483647, and keep the sum below at 9999999999 or less,
  // which a long long holds without overflow.
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > INT_MAX) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

}  // namespace

Mode parseCommandLine(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--self-test") return RunSelfTest{};
  if (args.size() == 3 && args[0] == "--shell" && args[1] == "--parent") {
    RunShell shell;
    if (parsePid(args[2], shell.parent)) return shell;
  }
  return ShowUsage{};
}

}  // namespace velto::service
