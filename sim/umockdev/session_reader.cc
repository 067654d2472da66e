// A reader that leads its own session and opens an event node without
// O_NOCTTY, as a daemon started with setsid() might: on the test bed the
// node is a terminal, which then becomes the session's. Prints "ready TTY"
// (TTY from /proc/self/stat, 0 for none), waits for a line on standard
// input, then prints what poll() and read() answer: "REVENTS ERRNO".
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::setsid();
  const int fd = ::open(argv[1], O_RDONLY | O_NONBLOCK);
  if (fd < 0) return 3;
  std::ifstream stat("/proc/self/stat");
  std::string field;
  for (int i = 0; i < 7 && stat >> field; ++i) {
  }
  std::cout << "ready " << field << std::endl;
  std::string line;
  std::getline(std::cin, line);
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
  input_event event{};
  const int error = ::read(fd, &event, sizeof event) < 0 ? errno : 0;
  std::cout << p.revents << " " << error << std::endl;
  ::close(fd);
  return 0;
}
