#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velto::platform {

// One input node of a product keyboard (a USB keyboard has one node per HID
// application: its keys, its consumer keys), as the live runtime sees it.
struct KeyboardNode {
  std::uint32_t id = 0;     // never reused while the source lives
  std::string devnode;      // "/dev/input/event7"
  std::string name;         // the kernel's device name
  // Nodes of one physical keyboard share this (its USB device's sysfs path);
  // the keyboard's raw-HID interface is found under the same device.
  std::string keyboard;
  std::string hidraw;       // "/dev/hidraw3": its vendor raw-HID node, empty when none
};

// Where a node stands with its grab.
enum class GrabState {
  waiting,   // opened, a key is down: grabbed as soon as none is
  grabbed,   // every key of the node now reaches the runtime only
  busy,      // another program holds the grab (EBUSY); tried again when the node reappears
  denied,    // the node cannot be opened by this user (EACCES, EPERM)
  failed,    // the node answered garbage or vanished while being opened
};

// The keyboards of one product (USB vendor and product), found by
// enumeration and followed through hotplug, each node opened and grabbed at
// the first moment none of its keys is down, so no key is ever stranded on
// either side of the grab. Everything runs on the main loop the source was
// made with. Never shows a node of the runtime's own virtual keyboard.
class KeyboardSource {
 public:
  struct Handlers {
    std::function<void(const KeyboardNode&)> appeared;
    std::function<void(std::uint32_t node, GrabState state, const std::string& detail)> grab;
    // A key of a grabbed node: value 0 up, 1 down, 2 the kernel's repeat.
    // After a lost sync (SYN_DROPPED) the source resynchronises and reports
    // the differences as ordinary ups and downs.
    std::function<void(std::uint32_t node, std::uint16_t code, std::int32_t value)> key;
    // The node is gone (unplug) or was let go (suspend, stop). Keys it had
    // down get no release of their own: the runtime releases what it holds.
    std::function<void(std::uint32_t node)> gone;
  };

  virtual ~KeyboardSource() = default;
  // Enumerates now and follows hotplug until stop().
  virtual void start(Handlers handlers) = 0;
  // Lets every node go (ungrab, close) and stops following hotplug.
  virtual void stop() = 0;
  // While suspended no node is opened or grabbed (the firmware tool has the
  // keyboard); resuming opens what is there again.
  virtual void suspend(bool suspended) = 0;
};

}  // namespace velto::platform
