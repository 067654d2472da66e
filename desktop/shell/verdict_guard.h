#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velto::shell {

// The interface self-test is read by scripts that trust its one verdict
// line and its status, so no way the app can end may leave them without:
// a crash, a display that goes away (GDK then leaves with _exit), a web
// engine call that never returns, a signal. The app therefore runs in a
// child process and this process stands guard over it: the child's
// standard output passes through, and when the child ends without having
// written a verdict, or is still running at the deadline, the guard writes
// {"ui":false} itself and ends with a non-zero status.
struct VerdictGuard {
  // The whole test, from the start of the app to its end.
  std::chrono::milliseconds deadline;
  // How long a child that was asked to stop may take before it is killed.
  std::chrono::milliseconds grace;
};

// Forks. In the child, answers nothing: it goes on to run the app, and ends
// when the guard does. In the guard, answers the status to exit with once
// the child has ended. When the fork fails, the app runs unguarded in this
// process.
std::optional<int> standGuard(const VerdictGuard& limits);

// Whether one line of the child's output is a verdict: a JSON object with a
// Boolean "ui".
bool isVerdictLine(const std::string& line);

}  // namespace velto::shell
