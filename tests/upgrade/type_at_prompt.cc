// velto-type-at-prompt WORD -- PROGRAM [ARGS...]
//
// Runs PROGRAM on a pseudo-terminal, copies everything it prints to standard
// output and, once it asks for a confirmation, types WORD and Enter, as a
// person at the terminal would. Exits with PROGRAM's exit status. The demo
// uses it to answer velto-update's prompt.
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: %s WORD -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  termios settings{};
  settings.c_iflag = ICRNL;
  settings.c_oflag = OPOST;  // no CR before each LF in the copy
  settings.c_lflag = ICANON | ECHO | ISIG;
  settings.c_cflag = CS8 | CREAD;
  cfsetispeed(&settings, B38400);
  cfsetospeed(&settings, B38400);
  settings.c_cc[VEOF] = 4;
  settings.c_cc[VINTR] = 3;
  settings.c_cc[VMIN] = 1;

  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, &settings, nullptr);
  if (child < 0) {
    std::perror("forkpty");
    return 2;
  }
  if (child == 0) {
    ::execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }

  const std::string prompt = "并按回车";
  const std::string answer = std::string(argv[1]) + "\n";
  std::string seen;
  bool typed = false;
  char chunk[4096];
  for (;;) {
    ssize_t count = ::read(master, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // EIO once the program has closed the terminal
    std::fwrite(chunk, 1, static_cast<std::size_t>(count), stdout);
    std::fflush(stdout);
    if (!typed) {
      seen.append(chunk, static_cast<std::size_t>(count));
      if (seen.find(prompt) != std::string::npos) {
        typed = ::write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
