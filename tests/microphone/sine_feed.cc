// sine-feed PATH AMPLITUDE: writes a 440 Hz sine of the given amplitude to
// PATH (a sound server's pipe source) as mono float32 at 48 kHz, in 10 ms
// blocks paced by the clock, until killed or the reader goes away. Stands
// in for a microphone in the demo and the end-to-end tests.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: sine-feed PATH AMPLITUDE\n", stderr);
    return 64;
  }
  char* end = nullptr;
  float amplitude = std::strtof(argv[2], &end);
  if (end == argv[2] || *end != '\0' || !std::isfinite(amplitude)) {
    std::fputs("sine-feed: AMPLITUDE must be a number\n", stderr);
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("sine-feed: open");
    return 1;
  }
  constexpr int kRate = 48000;
  constexpr int kBlock = kRate / 100;
  float block[kBlock];
  long long sample = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    for (float& x : block) {
      x = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(sample % kRate) / kRate));
      ++sample;
    }
    if (write(fd, block, sizeof block) < 0 && errno != EINTR) return 0;
    next.tv_nsec += 10'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      next.tv_sec += 1;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}
