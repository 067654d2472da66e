#pragma once

#include <chrono>
#include <thread>

namespace velto::service {

// Whether `condition` comes true within `limit`, looked at every 5 ms: for
// what another thread or the server makes true in its own time.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velto::service
