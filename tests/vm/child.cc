/*
 * Starts a program with posix_spawn and tracks its end. running() and stop() share `status_` and
 * `reaped_`: once the child has been waited for, neither signals nor waits on `pid_` again,
 * because the system may reuse that number.
 */
#include "tests/vm/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velto::vm {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool outputPipe,
             const std::string& errorFile) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    merged[entry.substr(0, entry.find('='))] = entry;
  }
  // Merged last, so an entry of `env` wins over the inherited one with the same key; "DISPLAY=:42"
  // has the key "DISPLAY".
  for (const std::string& entry : env) merged[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp, args;
  // These pointers lead into `merged`, and those in `args` into `copy`, so both must stay
  // unchanged until posix_spawn returns.
  for (auto& [name, entry] : merged) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (outputPipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  if (!errorFile.empty()) posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (outputPipe) {
    // With the parent's write end closed, a reader gets end of file once the child's side is
    // closed.
    close(fds[1]);
    output_ = fds[0];
  }
  if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  stop();
  if (output_ >= 0) close(output_);
}

bool Child::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int Child::stop(int graceMs) {
  if (running()) {
    kill(pid_, SIGTERM);
    for (int waited = 0; waited < graceMs && running(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      return -1;
    }
  }
  // A child ended by SIGTERM itself did not exit, so it answers -1 too.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace velto::vm
