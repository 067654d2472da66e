#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

// Starts `args` with exactly the environment `env`; -1 when it cannot start.
// A `quiet` program gets /dev/null for its output, so it never holds the
// test's own output open. A `detached` one also gets /dev/null for its input
// and a session of its own: a desktop started for a test must not take over
// the terminal the tests run in.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   bool quiet = false, bool detached = false) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet || detached) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (detached) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  }
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

// The exit status of `pid`, or -1 when it has not ended within `limit`
// (then it is killed).
inline int waitFor(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

inline std::string searchPath() { return getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"; }

// A private Xvfb display for as long as this object lives; Xvfb picks a free
// display number itself and writes it to a pipe. Unless told to outlive its
// clients (a test that starts one program after another on it), it also
// ends when its last client goes away, so a test that crashes leaves no
// server behind.
class PrivateDisplay {
 public:
  enum class Lifetime { untilLastClient, untilDropped };

  // `screen`: WIDTHxHEIGHTxDEPTH.
  explicit PrivateDisplay(Lifetime lifetime = Lifetime::untilLastClient, const std::string& screen = "1280x1024x24") {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                  "-nolisten", "tcp"};
    // A server that outlives its clients must not reset when the last one
    // goes: while it resets, the next program cannot connect.
    args.push_back(lifetime == Lifetime::untilLastClient ? "-terminate" : "-noreset");
    pid_ = spawn(args, {"PATH=" + searchPath()}, true);
    close(fds[1]);
    std::string number;
    char ch = 0;
    while (pid_ > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
  }
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitFor(pid_, std::chrono::seconds(10));
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace velto::testing
