#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace velto::platform {

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // a normal exit; otherwise killed by `code` as a signal
  int code = 0;
};

struct PipedChild {
  pid_t pid = -1;
  UniqueFd output;  // read end of the pipe on the child's standard output
};

// A child that is talked to both ways: a helper that ends when the write
// end of its standard input is closed.
struct ConversingChild {
  pid_t pid = -1;
  UniqueFd input;   // write end of the pipe on the child's standard input
  UniqueFd output;  // read end of the pipe on the child's standard output
};

// Starting and stopping helper programs. The child inherits the caller's
// environment, working folder and standard input.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Standard output to a new pipe, standard error to /dev/null. Nothing
  // when the program cannot be started.
  virtual std::optional<PipedChild> launchPiped(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) = 0;

  // Standard input and output each on a new pipe, standard error to
  // /dev/null. Nothing when the program cannot be started.
  virtual std::optional<ConversingChild> launchConversing(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) = 0;

  // Standard output and error are the caller's own; waits for the end.
  // Nothing when the program cannot be started.
  virtual std::optional<ExitStatus> runToEnd(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) = 0;

  // Collects the status of a child that has ended (after the main loop's
  // process-exit watch fired).
  virtual ExitStatus reap(pid_t pid) = 0;

  // Sends SIGTERM; does not wait.
  virtual void terminate(pid_t pid) = 0;
};

ProcessLauncher& posixProcessLauncher();

}  // namespace velto::platform
