/*
 * A background thread moves key events from one evdev node into a list, and callers take copies of
 * it or sleep until it satisfies them. One mutex guards the list and the end-of-node flag. A pipe
 * wakes the thread from its endless poll when the reader is destroyed.
 */
#include "tests/vm/output_reader.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velto::vm {

// 2 s and 5 ns give 2000000005.
std::int64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string describe(const std::vector<KeyEvent>& events) {
  std::string text;
  for (const KeyEvent& e : events) {
    if (!text.empty()) text += ' ';
    const char* name = libevdev_event_code_get_name(EV_KEY, e.code);
    // KEY_A reads "KEY_A+" when pressed, "KEY_A-" when released and "KEY_A~" when repeated; a code
    // without a name is shown as its number.
    text += (name ? name : std::to_string(e.code)) + (e.value == 0 ? "-" : e.value == 1 ? "+" : "~");
  }
  return text.empty() ? "(nothing)" : text;
}

KeyReader::KeyReader(const std::string& node, bool grab) {
  fd_ = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(node + ": " + std::strerror(errno));
  // The destructor does not run when a constructor throws, so each failing step from here on frees
  // what was made before it.
  if (int rc = libevdev_new_from_fd(fd_, &device_); rc != 0) {
    close(fd_);
    throw std::runtime_error(node + ": libevdev: " + std::strerror(-rc));
  }
  if (libevdev_set_clock_id(device_, CLOCK_MONOTONIC) != 0) {
    libevdev_free(device_);
    close(fd_);
    throw std::runtime_error(node + ": EVIOCSCLOCKID failed");
  }
  // A refused grab does not throw: the node is still read, and the reason is kept for grabError().
  if (grab) {
    int rc = libevdev_grab(device_, LIBEVDEV_GRAB);
    if (rc < 0) grabError_ = -rc;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    libevdev_free(device_);
    close(fd_);
    throw std::runtime_error("pipe failed");
  }
  // Started last, because the loop uses the device and the pipe at once.
  thread_ = std::thread([this] { loop(); });
}

KeyReader::~KeyReader() {
  // The byte ends the thread's poll. Descriptors and device are released only after the join, as
  // the loop uses them until then.
  if (write(wake_[1], "x", 1) < 0) {
  }
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  libevdev_free(device_);
  close(fd_);
}

void KeyReader::loop() {
  int flags = LIBEVDEV_READ_FLAG_NORMAL;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    std::vector<KeyEvent> batch;
    bool ended = false;
    for (;;) {
      input_event e{};
      int rc = libevdev_next_event(device_, flags, &e);
      if (rc == LIBEVDEV_READ_STATUS_SYNC) {
        // There is no `continue` here: events rebuilt during a resync carry this same status and
        // must reach the batch.
        flags = LIBEVDEV_READ_FLAG_SYNC;
      } else if (rc == -EAGAIN) {
        if (flags == LIBEVDEV_READ_FLAG_NORMAL) break;
        flags = LIBEVDEV_READ_FLAG_NORMAL;
        continue;
      } else if (rc < 0) {
        ended = true;  // ENODEV: the node is gone
        break;
      }
      if (e.type == EV_KEY)
        batch.push_back({e.code, e.value,
                         static_cast<std::int64_t>(e.input_event_sec) * 1'000'000'000 + e.input_event_usec * 1000});
    }
    // The last events and the flag are published under one lock, so whoever sees gone() also finds
    // the final batch in events().
    std::lock_guard lock(mutex_);
    events_.insert(events_.end(), batch.begin(), batch.end());
    gone_ = gone_ || ended;
    changed_.notify_all();
    if (ended) return;
  }
}

bool KeyReader::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

std::vector<KeyEvent> KeyReader::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void KeyReader::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<KeyEvent> KeyReader::waitUntil(const std::function<bool(const std::vector<KeyEvent>&)>& done,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must not call this reader's own methods: they would
  // lock it again.
  changed_.wait_for(lock, timeout, [&] { return done(events_); });
  return events_;
}

}  // namespace velto::vm
