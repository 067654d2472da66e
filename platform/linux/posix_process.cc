/*
 * Starts child processes with posix_spawn and collects how they end. Each launch method makes the
 * pipes it needs, lists in a FileActions what the child's standard streams become, and passes that
 * list to spawn(), which adds the signal attributes and the closing of other descriptors. The
 * caller receives the pid and owns the parent's pipe ends; an ended child stays a zombie until its
 * pid goes to reap(). runToEnd() does both steps itself and blocks meanwhile.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_process.h"

extern char** environ;

namespace velto::platform {
namespace {

// The child starts with an empty signal mask and default dispositions for
// the signals this process may catch, whatever its own threads block.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but leaves ignored ones ignored, so this set matters
    // for a signal that is ignored here.
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // Without these flags posix_spawn disregards the mask and the default set stored above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The actions end by closing all but the three standard streams: the child
// gets nothing else this process holds, whether or not it was opened
// close-on-exec (the web engine and the libraries beneath it do not always).
std::optional<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                           FileActions& actions) {
  // Actions run in the order they were added, so this must follow the caller's dup2 actions:
  // closing first would take away the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers lead into the strings of argv, which must neither grow nor change until
  // posix_spawn returns.
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = -1;
  // The path is used as given, with no search of PATH. Failure comes back as the return value, not
  // through errno.
  if (posix_spawn(&pid, pointers[0], actions.get(), attributes.get(), pointers.data(), environ) != 0)
    return std::nullopt;
  return pid;
}

// An exit with code 3 gives {true, 3}; death by SIGTERM gives {false, 15}.
ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  std::optional<PipedChild> launchPiped(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    FileActions actions;
    // The copy made by dup2 lacks close-on-exec, so it survives into the program while the
    // original pipe ends do not.
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto pid = spawn(program, args, actions);
    if (!pid) return std::nullopt;
    // Our write end closes on return; were it kept open, reading the output would never reach end
    // of file.
    return PipedChild{*pid, std::move(readEnd)};
  }

  std::optional<ConversingChild> launchConversing(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) override {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    // Owned before the second pipe2, so that its failure still closes this first pair.
    UniqueFd childIn(in[0]), ourIn(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd ourOut(out[0]), childOut(out[1]);
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), childOut.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto pid = spawn(program, args, actions);
    if (!pid) return std::nullopt;
    return ConversingChild{*pid, std::move(ourIn), std::move(ourOut)};
  }

  std::optional<ExitStatus> runToEnd(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) override {
    // With no stream redirected, the child shares this process's standard input, output and error.
    FileActions actions;
    auto pid = spawn(program, args, actions);
    if (!pid) return std::nullopt;
    return reap(*pid);
  }

  ExitStatus reap(pid_t pid) override {
    int status = 0;
    // A signal may interrupt the wait, which then resumes. Other errors, such as a pid already
    // reaped, give {false, 0}; a real signal number is never 0.
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return {false, 0};
    }
    return decode(status);
  }

  void terminate(pid_t pid) override { kill(pid, SIGTERM); }
};

}  // namespace

ProcessLauncher& posixProcessLauncher() {
  static PosixProcessLauncher launcher;
  return launcher;
}

}  // namespace velto::platform
