/*
 * Finds the evdev nodes of USB keyboards with one vendor and product, opens them and passes their
 * keys to the caller's handlers. Enumeration and the udev monitor both feed consider(), which
 * filters a device through keyboardOf() and either opens it or parks it in pending_ until a
 * raw-HID node or a timer releases it. Open and refused nodes sit in nodes_ by syspath and leave
 * through forget() or, all at once, end(). A handler may stop the source while it is being called,
 * so the loops check udev_ or monitor_ again before they go on.
 */
#include "platform/linux/udev_keyboard_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/evdev_keyboard_node.h"
#include "platform/linux/keyboard_raw_hid.h"
#include "platform/linux/udev_handles.h"
#include "platform/linux/uinput_keyboard.h"

namespace velto::platform::linux_live {
namespace {

using namespace std::chrono_literals;

constexpr auto kRawHidWait = 500ms;

bool startsWith(const char* text, const char* prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Reads a sysfs attribute as a hexadecimal number of at most 16 bits. Trailing newlines and spaces
// are allowed, so 342d followed by a newline gives 0x342D, while a missing or empty value, other
// trailing text or anything above 0xFFFF gives nullopt.
std::optional<unsigned> hexAttribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 16);
  while (end && (*end == '\n' || *end == ' ')) ++end;
  if (!end || *end != '\0' || number > 0xFFFF) return std::nullopt;
  return static_cast<unsigned>(number);
}

class UdevKeyboardSource final : public KeyboardSource {
 public:
  UdevKeyboardSource(MainLoop& loop, std::uint16_t vendor, std::uint16_t product)
      : loop_(loop), vendor_(vendor), product_(product) {}

  ~UdevKeyboardSource() override {
    // No gone handler is called from here. The reaper is cancelled second because end() may have
    // posted it through bury(), and its task would use this object after it is destroyed.
    end(false);
    if (reaper_) loop_.cancel(reaper_);
  }

  void start(Handlers handlers) override {
    handlers_ = std::move(handlers);
    // A second start() only replaces the handlers. While suspended the start is just noted, and
    // suspend(false) does the begin() later.
    if (started_) return;
    started_ = true;
    if (!suspended_) begin();
  }

  void stop() override {
    if (!started_) return;
    started_ = false;
    end(true);
  }

  void suspend(bool suspended) override {
    if (suspended == suspended_) return;
    suspended_ = suspended;
    if (!started_) return;
    if (suspended) {
      end(true);
    } else {
      // Resuming goes through a whole begin(), so the nodes come back under new ids and those
      // refused before are tried again.
      begin();
    }
  }

 private:
  struct Tracked {
    KeyboardNode info;
    std::unique_ptr<EvdevKeyboardNode> node;  // null once it is no more open
    GrabState state = GrabState::waiting;
  };
  // A node from hotplug whose keyboard has no raw-HID node yet.
  struct Pending {
    // Must be cancelled when the entry is dropped early, or it would still fire and open the node.
    MainLoop::SourceId timer = 0;
  };

  void begin() {
    udev_.reset(udev_new());
    if (!udev_) {
      std::fprintf(stderr, "velto: libudev cannot be used; no keyboard is followed\n");
      return;
    }
    // The monitor first, so nothing that appears during the enumeration is missed.
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (monitor_) {
      udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "input", nullptr);
      udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr);
      if (udev_monitor_enable_receiving(monitor_.get()) == 0) {
        watch_ = loop_.watchReadable(udev_monitor_get_fd(monitor_.get()), [this] { onMonitor(); });
      } else {
        monitor_.reset();
      }
    }
    if (!monitor_) std::fprintf(stderr, "velto: no udev monitor; keyboards plugged in later are not seen\n");

    UdevEnumerate enumerate(udev_enumerate_new(udev_.get()));
    if (!enumerate) return;
    udev_enumerate_add_match_subsystem(enumerate.get(), "input");
    udev_enumerate_add_match_sysname(enumerate.get(), "event*");
    if (udev_enumerate_scan_devices(enumerate.get()) < 0) return;
    std::vector<std::string> found;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
      found.emplace_back(udev_list_entry_get_name(entry));
    }
    for (const std::string& syspath : found) {
      if (!udev_) return;  // a handler let everything go meanwhile
      UdevDevice device(udev_device_new_from_syspath(udev_.get(), syspath.c_str()));
      // If the monitor also queued an add for a node recorded here, consider() later finds it in
      // nodes_ and leaves it alone unless its grab was refused.
      if (device) consider(device.get(), false);
    }
  }

  // Lets every node go; with `report`, each reported node is said gone.
  void end(bool report) {
    if (watch_) loop_.cancel(watch_);
    watch_ = 0;
    for (auto& [syspath, pending] : pending_) loop_.cancel(pending.timer);
    pending_.clear();
    // The ids are gathered here and reported last, when nodes_ and udev_ are already empty, so a
    // handler that calls back into the source cannot disturb the loop over nodes_.
    std::vector<std::uint32_t> ids;
    for (auto& [syspath, tracked] : nodes_) {
      if (tracked.node) tracked.node->close();
      bury(std::move(tracked.node));
      ids.push_back(tracked.info.id);
    }
    nodes_.clear();
    monitor_.reset();
    udev_.reset();
    if (report && handlers_.gone)
      for (std::uint32_t id : ids) handlers_.gone(id);
  }

  void onMonitor() {
    if (!monitor_) return;
    // One device per wake-up is what the socket gives; a few more if queued.
    for (int n = 0; n < 64 && monitor_; ++n) {
      UdevDevice device(udev_monitor_receive_device(monitor_.get()));
      if (!device) return;
      const char* action = udev_device_get_action(device.get());
      const char* subsystem = udev_device_get_subsystem(device.get());
      const char* syspath = udev_device_get_syspath(device.get());
      if (!action || !subsystem || !syspath) continue;
      if (std::strcmp(subsystem, "hidraw") == 0) {
        if (std::strcmp(action, "add") == 0) rawHidAppeared();
        continue;
      }
      // Removal goes by syspath alone: the device's sysfs attributes may no longer be readable,
      // and forget() ignores a path it does not know.
      if (std::strcmp(action, "remove") == 0) {
        forget(syspath);
      } else if (std::strcmp(action, "add") == 0) {
        consider(device.get(), true);
      }
    }
  }

  // Whether `device` is an event node of one of our keyboards: returns its
  // USB device, else null.
  udev_device* keyboardOf(udev_device* device) {
    const char* sysname = udev_device_get_sysname(device);
    const char* syspath = udev_device_get_syspath(device);
    if (!startsWith(sysname, "event") || !udev_device_get_devnode(device) || !syspath) return nullptr;
    // Virtual devices (uinput among them, so our own keyboard) have no USB
    // parent; the check by place and by name says so outright.
    if (startsWith(syspath, "/sys/devices/virtual/")) return nullptr;
    udev_device* input = udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr);
    const char* name = input ? udev_device_get_sysattr_value(input, "name") : nullptr;
    // The name belongs to the input parent, not the event node, and is compared as a prefix, so a
    // longer name that begins with kVirtualKeyboardName is refused too.
    if (name && std::strncmp(name, kVirtualKeyboardName, std::strlen(kVirtualKeyboardName)) == 0) return nullptr;
    // libudev lends this parent: it lives only as long as `device`, so callers keep `device` until
    // open() returns and never unref the result.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (!usb) return nullptr;
    if (hexAttribute(usb, "idVendor") != vendor_ || hexAttribute(usb, "idProduct") != product_) return nullptr;
    return usb;
  }

  void consider(udev_device* device, bool hotplug) {
    udev_device* usb = keyboardOf(device);
    if (!usb) return;
    const std::string syspath = udev_device_get_syspath(device);
    if (auto it = nodes_.find(syspath); it != nodes_.end()) {
      const GrabState state = it->second.state;
      // A node refused before is tried again when it appears again.
      if (state != GrabState::busy && state != GrabState::failed && state != GrabState::denied) return;
      forget(syspath);
    }
    if (pending_.count(syspath)) return;
    std::string hidraw = rawHidNodeOf(udev_.get(), usb);
    if (hidraw.empty() && hotplug) {
      Pending& p = pending_[syspath];
      p.timer = loop_.postAfter(kRawHidWait, [this, syspath] {
        // Erased before the open, so nothing tries to cancel a timer that has already fired.
        pending_.erase(syspath);
        openNow(syspath);
      });
      return;
    }
    open(device, usb, std::move(hidraw));
  }

  // Which keyboard the new hidraw device belongs to is not looked at: each pending node asks for
  // its own, and those still without one keep their timer. The paths are copied first because
  // open() runs handlers that may change pending_.
  void rawHidAppeared() {
    std::vector<std::string> ready;
    for (const auto& [syspath, pending] : pending_) ready.push_back(syspath);
    for (const std::string& syspath : ready) {
      if (!udev_ || !pending_.count(syspath)) continue;  // a handler let go meanwhile
      UdevDevice device(udev_device_new_from_syspath(udev_.get(), syspath.c_str()));
      udev_device* usb = device ? keyboardOf(device.get()) : nullptr;
      if (!usb) continue;
      std::string hidraw = rawHidNodeOf(udev_.get(), usb);
      if (hidraw.empty()) continue;
      loop_.cancel(pending_[syspath].timer);
      pending_.erase(syspath);
      open(device.get(), usb, std::move(hidraw));
    }
  }

  void openNow(const std::string& syspath) {
    if (!udev_) return;
    UdevDevice device(udev_device_new_from_syspath(udev_.get(), syspath.c_str()));
    udev_device* usb = device ? keyboardOf(device.get()) : nullptr;
    if (usb) open(device.get(), usb, rawHidNodeOf(udev_.get(), usb));
  }

  void open(udev_device* device, udev_device* usb, std::string hidraw) {
    const std::string syspath = udev_device_get_syspath(device);
    auto node = std::make_unique<EvdevKeyboardNode>(loop_, udev_device_get_devnode(device));
    std::string detail;
    const EvdevKeyboardNode::Opened opened = node->open(detail);
    if (opened == EvdevKeyboardNode::Opened::notKeyboard) return;

    Tracked tracked;
    tracked.info.id = ++lastId_;
    tracked.info.devnode = udev_device_get_devnode(device);
    tracked.info.name = node->name();
    if (tracked.info.name.empty()) {
      udev_device* input = udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr);
      const char* name = input ? udev_device_get_sysattr_value(input, "name") : nullptr;
      tracked.info.name = name ? name : "";
    }
    tracked.info.keyboard = udev_device_get_syspath(usb);
    tracked.info.hidraw = std::move(hidraw);
    const std::uint32_t id = tracked.info.id;
    if (opened != EvdevKeyboardNode::Opened::keyboard) {
      // A refused node is still recorded, without an open object, so that its removal is reported
      // and a later add can try it again.
      tracked.state = opened == EvdevKeyboardNode::Opened::denied ? GrabState::denied : GrabState::failed;
      if (tracked.state == GrabState::failed) std::fprintf(stderr, "velto: %s; the node is skipped\n", detail.c_str());
      // Freed at once rather than buried, as start() was never called on it and none of its
      // callbacks can be running.
      node.reset();
    } else {
      tracked.node = std::move(node);
    }
    const GrabState state = tracked.state;
    EvdevKeyboardNode* raw = tracked.node.get();
    nodes_[syspath] = std::move(tracked);
    if (handlers_.appeared) handlers_.appeared(nodes_[syspath].info);
    // The handler may have stopped the source or let the node go.
    if (auto it = nodes_.find(syspath); it == nodes_.end() || it->second.info.id != id) return;
    if (!raw) {
      if (handlers_.grab) handlers_.grab(id, state, detail);
      return;
    }
    // Started only after appeared has returned, so the caller knows the id before a grab state or
    // key arrives for it.
    raw->start({
        [this, syspath, id](GrabState s, const std::string& d) {
          if (auto it = nodes_.find(syspath); it != nodes_.end()) it->second.state = s;
          if (handlers_.grab) handlers_.grab(id, s, d);
        },
        [this, id](std::uint16_t code, std::int32_t value) {
          if (handlers_.key) handlers_.key(id, code, value);
        },
        [this, syspath] { forget(syspath); },
    });
  }

  // The node is gone or given up: closed, its object freed once the loop is
  // out of its callbacks, and said gone.
  void forget(const std::string& syspath) {
    // A pending node was never reported as appeared, so dropping it alone calls no gone handler.
    if (auto p = pending_.find(syspath); p != pending_.end()) {
      loop_.cancel(p->second.timer);
      pending_.erase(p);
    }
    auto it = nodes_.find(syspath);
    if (it == nodes_.end()) return;
    const std::uint32_t id = it->second.info.id;
    if (it->second.node) it->second.node->close();
    bury(std::move(it->second.node));
    nodes_.erase(it);
    if (handlers_.gone) handlers_.gone(id);
  }

  // A node can ask to be forgotten from inside its own callback, so freeing it here would destroy
  // the object whose code is still running. One posted task frees all nodes buried before it runs.
  void bury(std::unique_ptr<EvdevKeyboardNode> node) {
    if (!node) return;
    graveyard_.push_back(std::move(node));
    if (!reaper_) reaper_ = loop_.post([this] {
      reaper_ = 0;
      graveyard_.clear();
    });
  }

  MainLoop& loop_;
  const std::uint16_t vendor_, product_;
  Handlers handlers_;
  bool started_ = false, suspended_ = false;
  Udev udev_;
  UdevMonitor monitor_;
  MainLoop::SourceId watch_ = 0, reaper_ = 0;
  std::map<std::string, Tracked> nodes_;  // by the event node's syspath
  std::map<std::string, Pending> pending_;
  std::vector<std::unique_ptr<EvdevKeyboardNode>> graveyard_;
  // Never reset, so ids are not reused after a stop or replug: two nodes numbered 1 and 2 come
  // back from a suspend as 3 and 4.
  std::uint32_t lastId_ = 0;
};

}  // namespace

// Nothing is opened until start(). The loop is held by reference and must outlive the source,
// whose destructor still cancels work on it.
std::unique_ptr<KeyboardSource> newUdevKeyboardSource(MainLoop& loop, std::uint16_t vendor, std::uint16_t product) {
  return std::make_unique<UdevKeyboardSource>(loop, vendor, product);
}

}  // namespace velto::platform::linux_live
