#pragma once

#include <bitset>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <linux/input.h>

#include "platform/keyboard_source.h"
#include "platform/main_loop.h"
#include "platform/unique_fd.h"

struct libevdev;

namespace velto::platform::linux_live {

// One open input node of the keyboard, read on the main loop with libevdev.
// It is grabbed at the first moment none of its keys is down, so every key
// pressed before the grab is also released before it where the system sees
// it, and every key pressed after reaches the runtime only. Until then its
// events are only followed, never handed on.
class EvdevKeyboardNode {
 public:
  struct Events {
    std::function<void(GrabState state, const std::string& detail)> grab;
    std::function<void(std::uint16_t code, std::int32_t value)> key;
    std::function<void()> gone;  // the node vanished (unplug); it is closed now
  };

  enum class Opened { keyboard, notKeyboard, denied, failed };

  EvdevKeyboardNode(MainLoop& loop, std::string devnode);
  ~EvdevKeyboardNode();
  EvdevKeyboardNode(const EvdevKeyboardNode&) = delete;
  EvdevKeyboardNode& operator=(const EvdevKeyboardNode&) = delete;

  // Opens the node and reads its capabilities and the keys down now.
  Opened open(std::string& detail);
  std::string name() const;
  // Follows the node's events and grabs it as soon as it can; reports the
  // first state at once (waiting, grabbed, busy or failed).
  void start(Events events);
  // Ungrabs and closes; no event is reported after it.
  void close();

  GrabState state() const { return state_; }

 private:
  void onReadable();
  // Takes one event (read normally or while catching up after a lost sync).
  void take(const struct input_event& event);
  void tryGrab();
  // The events that were queued when the grab took hold: those from before it
  // reached the system too, so a key pressed among them means letting go again.
  void settleAfterGrab(const struct timespec& mark);
  void fail(const std::string& why);
  void vanish();
  bool anyDown() const { return down_.any(); }

  MainLoop& loop_;
  std::string devnode_;
  UniqueFd fd_;
  libevdev* dev_ = nullptr;
  MainLoop::SourceId watch_ = 0;
  Events events_;
  GrabState state_ = GrabState::waiting;
  std::bitset<KEY_CNT> down_;
  clockid_t clock_ = CLOCK_REALTIME;  // of the events' timestamps
  int emptyWakeups_ = 0;
};

}  // namespace velto::platform::linux_live
