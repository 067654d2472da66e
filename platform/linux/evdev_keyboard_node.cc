#include "platform/linux/evdev_keyboard_node.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velto::platform::linux_live {
namespace {

// A node that keeps waking the loop without an event to read is paused after
// this many wake-ups in a row, for this long.
constexpr int kEmptyWakeupLimit = 64;
constexpr auto kQuietPause = std::chrono::milliseconds(20);
// Events taken per wake-up before the loop gets its turn again.
constexpr int kEventsPerWakeup = 512;

bool isKeyboardKey(unsigned code) { return (code >= 1 && code < BTN_MISC) || (code >= KEY_OK && code < BTN_TRIGGER_HAPPY); }

bool before(const struct timeval& event, const struct timespec& mark) {
  if (event.tv_sec != mark.tv_sec) return event.tv_sec < mark.tv_sec;
  return static_cast<long>(event.tv_usec) * 1000 <= mark.tv_nsec;
}

}  // namespace

EvdevKeyboardNode::EvdevKeyboardNode(MainLoop& loop, std::string devnode) : loop_(loop), devnode_(std::move(devnode)) {}

EvdevKeyboardNode::~EvdevKeyboardNode() { close(); }

EvdevKeyboardNode::Opened EvdevKeyboardNode::open(std::string& detail) {
  // O_NOCTTY: a node is no terminal, but nothing it is should become ours.
  fd_ = UniqueFd(::open(devnode_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd_.get() < 0) {
    const int error = errno;
    detail = devnode_ + ": " + std::strerror(error);
    return error == EACCES || error == EPERM ? Opened::denied : Opened::failed;
  }
  const int rc = libevdev_new_from_fd(fd_.get(), &dev_);
  if (rc < 0) {
    dev_ = nullptr;
    detail = devnode_ + " answers no input device: " + std::strerror(-rc);
    fd_.close();
    return Opened::failed;
  }
  bool keys = false;
  for (unsigned code = 1; code < KEY_CNT && !keys; ++code)
    keys = isKeyboardKey(code) && libevdev_has_event_code(dev_, EV_KEY, code);
  // A pointer sharing the keyboard's USB device (mouse keys) is left alone:
  // grabbing it would take the pointer's motion away from the session.
  if (!keys || libevdev_has_event_code(dev_, EV_REL, REL_X)) {
    close();
    return Opened::notKeyboard;
  }
  // Monotonic timestamps, so the events from before a grab can be told
  // from those after it by the clock alone; realtime where refused.
  if (libevdev_set_clock_id(dev_, CLOCK_MONOTONIC) == 0) clock_ = CLOCK_MONOTONIC;
  for (unsigned code = 1; code < KEY_CNT; ++code)
    if (libevdev_get_event_value(dev_, EV_KEY, code) != 0) down_.set(code);
  return Opened::keyboard;
}

std::string EvdevKeyboardNode::name() const {
  const char* name = dev_ ? libevdev_get_name(dev_) : nullptr;
  return name ? name : "";
}

void EvdevKeyboardNode::start(Events events) {
  events_ = std::move(events);
  watch_ = loop_.watchReadable(fd_.get(), [this] { onReadable(); });
  if (anyDown()) {
    state_ = GrabState::waiting;
    events_.grab(state_, "");
    return;
  }
  tryGrab();
}

void EvdevKeyboardNode::close() {
  if (watch_) loop_.cancel(watch_);
  watch_ = 0;
  if (dev_) {
    if (state_ == GrabState::grabbed) libevdev_grab(dev_, LIBEVDEV_UNGRAB);
    libevdev_free(dev_);
    dev_ = nullptr;
  }
  fd_.close();
}

void EvdevKeyboardNode::tryGrab() {
  const int rc = libevdev_grab(dev_, LIBEVDEV_GRAB);
  if (rc == 0) {
    // Everything stamped up to now may have reached the system as well.
    struct timespec mark {};
    ::clock_gettime(clock_, &mark);
    state_ = GrabState::grabbed;
    settleAfterGrab(mark);
    return;
  }
  if (rc == -EBUSY) {
    // Another program has the node; trying again in a loop would only spin.
    // Closed until the node appears again or the source resumes.
    state_ = GrabState::busy;
    const std::string detail = devnode_ + " is grabbed by another program (EBUSY)";
    close();
    events_.grab(state_, detail);
    return;
  }
  fail(devnode_ + " cannot be grabbed: " + std::strerror(-rc));
}

void EvdevKeyboardNode::settleAfterGrab(const struct timespec& mark) {
  // What is queued now: the system got its own copy of each event stamped
  // before the grab took hold, the runtime is owed the rest.
  struct input_event event {};
  int flags = LIBEVDEV_READ_FLAG_NORMAL;
  std::bitset<KEY_CNT> system = down_;  // keys down as the system sees them
  bool early = false;
  std::vector<struct input_event> after;
  for (int n = 0; n < kEventsPerWakeup; ++n) {
    const int rc = libevdev_next_event(dev_, flags, &event);
    if (rc == -EAGAIN && flags == LIBEVDEV_READ_FLAG_SYNC) {
      flags = LIBEVDEV_READ_FLAG_NORMAL;
      continue;
    }
    if (rc == -EAGAIN) break;
    if (rc == -ENODEV) return vanish();
    if (rc < 0) return fail(devnode_ + " answered garbage: " + std::strerror(-rc));
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      flags = LIBEVDEV_READ_FLAG_SYNC;
      if (event.type == EV_SYN && event.code == SYN_DROPPED) continue;
    }
    // Events lost around the grab are caught up as differences, which
    // cannot be placed on either side of it: the cautious side is before.
    if (before(event.time, mark) || rc == LIBEVDEV_READ_STATUS_SYNC) {
      if (event.type == EV_KEY && event.code < KEY_CNT) {
        early = true;
        system.set(event.code, event.value != 0);
        down_.set(event.code, event.value != 0);
      }
      continue;
    }
    after.push_back(event);
  }
  if (early && system.any()) {
    // A key went down where the system saw it: its release must reach the
    // system too. Let go, and wait for the next moment with nothing down.
    libevdev_grab(dev_, LIBEVDEV_UNGRAB);
    state_ = GrabState::waiting;
    for (const auto& e : after)
      if (e.type == EV_KEY && e.code < KEY_CNT && e.value != 2) down_.set(e.code, e.value != 0);
    events_.grab(state_, "");
    return;
  }
  events_.grab(state_, "");
  for (const auto& e : after) {
    if (!dev_) return;  // the runtime let the node go meanwhile
    take(e);
  }
}

void EvdevKeyboardNode::onReadable() {
  if (!dev_) return;
  struct input_event event {};
  int flags = LIBEVDEV_READ_FLAG_NORMAL;
  int taken = 0;
  while (taken < kEventsPerWakeup) {
    const int rc = libevdev_next_event(dev_, flags, &event);
    if (rc == -EAGAIN) {
      if (flags == LIBEVDEV_READ_FLAG_SYNC) {
        flags = LIBEVDEV_READ_FLAG_NORMAL;
        continue;
      }
      break;
    }
    if (rc == -ENODEV) return vanish();
    if (rc < 0) return fail(devnode_ + " answered garbage: " + std::strerror(-rc));
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      // SYN_DROPPED: libevdev now gives the differences between what we had
      // and the device's state as ordinary events.
      flags = LIBEVDEV_READ_FLAG_SYNC;
      if (event.type == EV_SYN && event.code == SYN_DROPPED) continue;
    }
    ++taken;
    take(event);
    if (!dev_) return;  // the handler closed the node
  }
  if (taken > 0) {
    emptyWakeups_ = 0;
    return;
  }
  // Nothing to read: an unplugged node hangs up; one that keeps waking the
  // loop with nothing to give is not watched for a moment, so it cannot
  // keep the loop busy.
  struct pollfd p {fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return vanish();
  if (++emptyWakeups_ < kEmptyWakeupLimit) return;
  emptyWakeups_ = 0;
  loop_.cancel(watch_);
  watch_ = loop_.postAfter(kQuietPause, [this] {
    watch_ = loop_.watchReadable(fd_.get(), [this] { onReadable(); });
    onReadable();
  });
}

void EvdevKeyboardNode::take(const struct input_event& event) {
  if (event.type == EV_SYN && event.code == SYN_REPORT) {
    if (state_ == GrabState::waiting && !anyDown()) tryGrab();
    return;
  }
  if (event.type != EV_KEY || event.code >= KEY_CNT) return;
  if (event.value == 0 || event.value == 1) down_.set(event.code, event.value == 1);
  if (state_ == GrabState::grabbed && events_.key) events_.key(event.code, event.value);
}

void EvdevKeyboardNode::fail(const std::string& why) {
  std::fprintf(stderr, "velto: %s; the node is skipped\n", why.c_str());
  state_ = GrabState::failed;
  close();
  events_.grab(state_, why);
}

void EvdevKeyboardNode::vanish() {
  close();
  if (events_.gone) events_.gone();
}

}  // namespace velto::platform::linux_live
