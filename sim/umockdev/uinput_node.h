#pragma once

#include <linux/uinput.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/umockdev/evdev_node.h"

// /dev/uinput as a libevdev_uinput client meets the kernel's: UI_GET_VERSION,
// the UI_SET_*BIT calls and UI_SET_PHYS before creation (EINVAL after),
// UI_DEV_SETUP (or the old uinput_user_dev write), UI_DEV_CREATE, which
// shows the device in sysfs as /devices/virtual/input/inputN with its event
// node (a udev monitor sees both added), UI_GET_SYSNAME, and UI_DEV_DESTROY
// or close, which take it away again. Every input_event written to a created
// device is recorded as written and then enters its event node as the input
// core takes it, so a reader of that node sees what the kernel would pass on.
//
// Not answered: force feedback uploads, and EVIOCGABS on the created node
// (UI_ABS_SETUP only sets the axis bit; a keyboard has no axes).
namespace velto::sim::umockdev {

// One event a client wrote to its uinput device.
struct UinputEvent {
  std::string sysname;  // "input7"
  std::string name;     // the device's name
  std::uint16_t type = 0, code = 0;
  std::int32_t value = 0;
  bool operator==(const UinputEvent&) const = default;
};

// Where created devices are shown; the test bed. Called on the worker thread.
class UinputHost {
 public:
  virtual ~UinputHost() = default;
  // Shows a device that looks like `look`; returns its event node and sets
  // `number` to its input number.
  virtual std::shared_ptr<EvdevNode> showVirtual(const InputLook& look, int& number) = 0;
  virtual void removeVirtual(int number) = 0;
};

class UinputNode final : public Node {
 public:
  // `log` gets one line per recorded event, "SYSNAME TYPE CODE VALUE", for
  // readers in other processes.
  UinputNode(std::string devnode, UinputHost& host, const std::string& log);
  ~UinputNode() override;

  void markGone() override {}
  std::vector<UinputEvent> events() const;

 private:
  enum class Stage { fresh, setUp, created };
  struct Client {
    Stage stage = Stage::fresh;
    InputLook look;
    int number = -1;
    std::shared_ptr<EvdevNode> node;
  };

  void ioctl(UMockdevIoctlClient* client) override;
  void read(UMockdevIoctlClient* client) override;
  void write(UMockdevIoctlClient* client) override;
  void opened(UMockdevIoctlClient* client) override;
  void closed(UMockdevIoctlClient* client) override;

  void setBit(UMockdevIoctlClient* client, Client& state, unsigned long request);
  void setPhys(UMockdevIoctlClient* client, Client& state);
  void destroy(Client& state);

  UinputHost& host_;
  int log_ = -1;
  mutable std::mutex mutex_;
  std::map<UMockdevIoctlClient*, Client> clients_;  // worker thread only
  std::vector<UinputEvent> events_;
};

}  // namespace velto::sim::umockdev
