#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A program the guest starts and ends: SIGTERM, then SIGKILL after a grace
// period, always reaped.
namespace velto::vm {

class Child {
 public:
  // `env` entries are added to (or replace those of) the guest's own
  // environment. `outputPipe`: the child's standard output is readable
  // through outputFd(). `errorFile`: its standard error goes there.
  // Throws std::runtime_error when it cannot start.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool outputPipe = false,
        const std::string& errorFile = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int outputFd() const { return output_; }
  // True when the child is still running.
  bool running();
  // SIGTERM, wait up to `graceMs`, then SIGKILL; answers the exit status,
  // or -1 when it had to be killed.
  int stop(int graceMs = 2000);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace velto::vm
