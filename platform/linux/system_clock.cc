/*
 * Offers monotonic time, which setting the wall clock does not move, and a sleep that lasts its
 * full duration despite signals.
 */
#include <cerrno>
#include <ctime>

#include "platform/clock.h"

namespace velto::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds uptime() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  void sleep(std::chrono::nanoseconds duration) override {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // nanosleep wants whole seconds and a remainder below one second: 1.5 s becomes {1,
    // 500000000}.
    timespec left{static_cast<time_t>(secs.count()), static_cast<long>((duration - secs).count())};
    // A signal handler may interrupt the sleep; finish the rest of it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace velto::platform
