#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct libevdev;

// Every key event a node reports, read with libevdev on a thread of its own
// with the kernel's CLOCK_MONOTONIC time stamps (EVIOCSCLOCKID), so they
// compare with the injector's clock_gettime(CLOCK_MONOTONIC). Events a
// SYN_DROPPED lost come back as libevdev's resynchronisation.
namespace velto::vm {

struct KeyEvent {
  unsigned code = 0;
  int value = 0;          // 0 up, 1 down, 2 repeat
  std::int64_t atNs = 0;  // the event's monotonic time stamp
};

class KeyReader {
 public:
  // `grab`: take the node with EVIOCGRAB (the second-grabber scenario).
  // Throws std::runtime_error when the node cannot be read.
  explicit KeyReader(const std::string& node, bool grab = false);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  int grabError() const { return grabError_; }  // errno of EVIOCGRAB, 0 when taken or not asked
  bool gone() const;                            // the node reported ENODEV

  std::vector<KeyEvent> events() const;
  void clear();
  // Waits until `done(events)` holds or the time is up; answers the events
  // seen either way.
  std::vector<KeyEvent> waitUntil(const std::function<bool(const std::vector<KeyEvent>&)>& done,
                                  std::chrono::milliseconds timeout) const;

 private:
  void loop();

  int fd_ = -1;
  libevdev* device_ = nullptr;
  int wake_[2] = {-1, -1};
  int grabError_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<KeyEvent> events_;
  bool gone_ = false;
  std::thread thread_;
};

std::int64_t monotonicNs();

// "KEY_A+1 KEY_A+0 ..." for a failure message.
std::string describe(const std::vector<KeyEvent>& events);

}  // namespace velto::vm
