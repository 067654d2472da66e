#pragma once

#include <functional>

namespace velto::platform {

// Tells whether the firmware tools hold their upgrade lock, watched from
// outside: the watcher never takes the lock itself, not even to test it, so
// a firmware run starting at any moment is never refused because of it.
// `changed` runs on the main loop with the new state.
class UpgradeLockWatch {
 public:
  virtual ~UpgradeLockWatch() = default;
  virtual bool held() = 0;
  virtual void watch(std::function<void(bool held)> changed) = 0;
};

}  // namespace velto::platform
