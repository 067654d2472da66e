#pragma once

#include <chrono>

namespace velto::platform {

// Time as the programs see it: a monotonic uptime and a way to sleep the
// calling thread. Polling loops (waiting for a keyboard to re-enumerate,
// waiting for a reply) take the clock as a parameter so tests can run them
// on virtual time and finish at once.
class Clock {
 public:
  virtual ~Clock() = default;
  // Time since boot; only differences are meaningful.
  virtual std::chrono::nanoseconds uptime() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The real clock: CLOCK_MONOTONIC and nanosleep.
Clock& systemClock();

}  // namespace velto::platform
