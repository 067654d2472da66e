#pragma once

#include <linux/input.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/umockdev/node.h"

// /dev/input/eventN of one input device, answering as the kernel's evdev
// handler does: the device's name, ids and capability bits, its key and LED
// state, the grab (one holder; EBUSY for anyone else, EINVAL for an ungrab by
// a non-holder, let go when the holder closes), a queue per open descriptor
// that receives every event (only the holder's while grabbed) with
// SYN_DROPPED when a reader falls 64 events behind, each descriptor's clock
// (EVIOCSCLOCKID), reads of whole input_event records (EAGAIN when none is
// queued: reads never block, readers poll first), and ENODEV for everything
// once the device is gone.
//
// Events enter as the input core takes them from a driver: buffered until
// SYN_REPORT, codes the device lacks and key or LED values that change
// nothing dropped, a packet with nothing left in it not delivered. A device
// with EV_REP repeats its last key pressed while it is held, as the input
// core's soft repeat does: value 2 after the delay, then every period, each
// followed by a SYN_REPORT of value 1.
//
// The node is a pseudo-terminal, so poll() is real: a byte waits in it while
// any descriptor has an event queued. When the device goes the test bed
// closes the terminal's master end, which every descriptor sees as POLLHUP.
// If a session has made the terminal its controlling one (a session leader
// that opened the node without O_NOCTTY) that close would send the leader
// SIGHUP, so then the terminal stays and the byte rings instead: poll()
// reports POLLIN and the read fails with ENODEV.
namespace velto::sim::umockdev {

// What an input device is, as its ioctls and sysfs show it.
struct InputLook {
  std::string name, phys, uniq;
  input_id id{};
  std::bitset<INPUT_PROP_CNT> properties;
  std::bitset<EV_CNT> events;
  std::bitset<KEY_CNT> keys;
  std::bitset<REL_CNT> relative;
  std::bitset<ABS_CNT> absolute;
  std::bitset<MSC_CNT> misc;
  std::bitset<LED_CNT> leds;
  std::bitset<SND_CNT> sounds;
  std::bitset<SW_CNT> switches;
  std::bitset<FF_CNT> forceFeedback;
  unsigned repeat[2] = {250, 33};  // delay and period, ms, with EV_REP
};

class EvdevNode final : public Node {
 public:
  EvdevNode(std::string devnode, InputLook look);
  ~EvdevNode() override;

  const InputLook& look() const { return look_; }
  // The pty master umockdev made for the node, and the test bed's root (the
  // terminal's entry in its map goes with the terminal).
  void useTerminal(int master, const std::string& root);

  // One event from the device's driver at `at` on CLOCK_MONOTONIC. Any thread.
  void input(std::uint16_t type, std::uint16_t code, std::int32_t value, std::chrono::nanoseconds at);
  void markGone() override;

  bool grabbed() const;
  std::bitset<KEY_CNT> keysDown() const;

 private:
  struct Event {
    std::uint16_t type, code;
    std::int32_t value;
    timeval time[3];  // realtime, monotonic, boottime
  };
  struct Client {
    std::deque<Event> queue;
    int clock = 0;  // index into Event::time
    bool revoked = false;
  };

  void ioctl(UMockdevIoctlClient* client) override;
  void read(UMockdevIoctlClient* client) override;
  void write(UMockdevIoctlClient* client) override;
  void opened(UMockdevIoctlClient* client) override;
  void closed(UMockdevIoctlClient* client) override;

  // The rest hold mutex_.
  void inputLocked(std::uint16_t type, std::uint16_t code, std::int32_t value, std::chrono::nanoseconds at);
  void deliver(const std::vector<input_event>& packet, std::chrono::nanoseconds at, std::int32_t syncValue = 0);
  void scheduleRepeat(unsigned ms);
  void variableRead(UMockdevIoctlClient* client, unsigned nr, std::size_t size);
  void grab(UMockdevIoctlClient* client, long value, bool lastLook);
  void updateDoorbell();

  InputLook look_;
  mutable std::mutex mutex_;
  std::map<UMockdevIoctlClient*, Client> clients_;
  UMockdevIoctlClient* grab_ = nullptr;  // the holder of EVIOCGRAB
  std::vector<input_event> pending_;  // the packet being built, until SYN_REPORT
  std::bitset<KEY_CNT> keyState_;
  std::bitset<LED_CNT> ledState_;
  GMainContext* context_ = nullptr;  // the worker's, where repeats are timed
  int repeatKey_ = -1;
  std::uint64_t repeatRound_ = 0;     // a timer of an older round does nothing
  int master_ = -1;
  int slave_ = -1;
  std::string ptymapEntry_;
  bool rung_ = false;
  bool gone_ = false;
};

}  // namespace velto::sim::umockdev
