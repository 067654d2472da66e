#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace velto::platform::testing {

// A clock that only moves when the code under test sleeps or the test
// advances it, so a 75-second polling loop finishes in microseconds.
class VirtualClock final : public Clock {
 public:
  std::chrono::nanoseconds uptime() override { return std::chrono::nanoseconds(now_.load()); }
  void sleep(std::chrono::nanoseconds duration) override { advance(duration); }
  void advance(std::chrono::nanoseconds duration) { now_ += duration.count(); }

 private:
  // Starts well above zero, as a real uptime would.
  std::atomic<long long> now_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace velto::platform::testing
