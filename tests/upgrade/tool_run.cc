/*
 * Runs one program to its end with a chosen standard input and returns its exit status and both
 * output streams. runTool sets up two pipes plus either an unlinked temporary file or a
 * pseudo-terminal, then forks and execs. The parent must close its own write ends before collect
 * drains the pipes, or end of file would never arrive. It reaps the child only after that, so a
 * tool with much output cannot stall on a full pipe.
 */
#include "tests/upgrade/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace velto::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Reads both pipes until the tool closes them, so neither can fill up.
void collect(int outFd, int errFd, ToolResult& result) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed, empty pipe can report POLLHUP without POLLIN. Reading on either one makes read
      // return 0, which is how the end is noticed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t count = ::read(fds[i].fd, chunk, sizeof chunk);
      if (count > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ToolResult runTool(const ToolRun& run) {
  int out[2], err[2];
  check(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
  int master = -1, slave = -1;
  int input = -1;
  if (run.input == Input::file) {
    char name[] = "/tmp/velto-input-XXXXXX";
    input = ::mkstemp(name);
    check(input >= 0, "mkstemp");
    ::unlink(name);
    std::string text = run.answer + "\n";
    check(::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
    ::lseek(input, 0, SEEK_SET);
  } else {
    check(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // Typed ahead: the terminal holds the line until the tool reads it.
    std::string typed = run.input == Input::terminal ? run.answer + "\n" : std::string(1, '\x04');
    check(::write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()), "write");
    input = slave;
  }

  std::vector<char*> argv, env;
  for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& var : run.environment) env.push_back(const_cast<char*>(var.c_str()));
  env.push_back(nullptr);

  pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    ::setsid();
    // Needs the setsid before it: only a session leader can acquire a controlling terminal.
    if (master >= 0) ::ioctl(input, TIOCSCTTY, 0);
    ::dup2(input, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  // The terminal's slave side stays open here, because the unread input is counted on it after the
  // tool has ended.
  if (master < 0) ::close(input);
  ::close(out[1]);
  ::close(err[1]);
  ToolResult result;
  collect(out[0], err[0], result);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) check(errno == EINTR, "waitpid");
  // A tool killed by SIGKILL (9) yields 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (master >= 0) {
    // Whatever the tool did not read is still queued on the terminal.
    int queued = 0;
    // The child is already reaped, so the count is final: an untouched "UPDATE" leaves 7 bytes,
    // newline included.
    result.readTerminal = ::ioctl(slave, FIONREAD, &queued) == 0 && queued == 0;
    ::close(slave);
    ::close(master);
  }
  return result;
}

}  // namespace velto::testing
