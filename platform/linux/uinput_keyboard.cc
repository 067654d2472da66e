#include "platform/linux/uinput_keyboard.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace velto::platform::linux_live {
namespace {

constexpr unsigned kHighestKey = 255;

struct EvdevFree {
  void operator()(libevdev* dev) const { libevdev_free(dev); }
};
struct UinputDestroy {
  void operator()(libevdev_uinput* device) const { libevdev_uinput_destroy(device); }
};

class UinputKeyboard final : public VirtualKeyboard {
 public:
  UinputKeyboard(UniqueFd fd, libevdev_uinput* device) : fd_(std::move(fd)), device_(device) {}
  ~UinputKeyboard() override {
    bool any = false;
    for (unsigned code = 1; code <= kHighestKey; ++code) {
      if (!down_[code]) continue;
      libevdev_uinput_write_event(device_.get(), EV_KEY, code, 0);
      any = true;
    }
    if (any) libevdev_uinput_write_event(device_.get(), EV_SYN, SYN_REPORT, 0);
    device_.reset();  // destroys the device before its descriptor closes
  }

  bool key(std::uint16_t code, bool down) override {
    if (code == 0 || code > kHighestKey) return false;
    if (libevdev_uinput_write_event(device_.get(), EV_KEY, code, down ? 1 : 0) != 0) return false;
    down_[code] = down;
    return true;
  }
  bool sync() override { return libevdev_uinput_write_event(device_.get(), EV_SYN, SYN_REPORT, 0) == 0; }
  std::string kind() const override { return "uinput"; }

 private:
  UniqueFd fd_;
  std::unique_ptr<libevdev_uinput, UinputDestroy> device_;
  std::bitset<kHighestKey + 1> down_;
};

}  // namespace

std::unique_ptr<VirtualKeyboard> newUinputKeyboard(std::string& error, const std::string& uinputPath) {
  UniqueFd fd(::open(uinputPath.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    error = uinputPath + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<libevdev, EvdevFree> model(libevdev_new());
  if (!model) {
    error = "no memory for the virtual keyboard";
    return nullptr;
  }
  libevdev_set_name(model.get(), kVirtualKeyboardName);
  libevdev_set_id_bustype(model.get(), BUS_VIRTUAL);
  libevdev_enable_event_type(model.get(), EV_SYN);
  libevdev_enable_event_type(model.get(), EV_KEY);
  for (unsigned code = 1; code <= kHighestKey; ++code) libevdev_enable_event_code(model.get(), EV_KEY, code, nullptr);
  libevdev_enable_event_type(model.get(), EV_REP);
  libevdev_uinput* device = nullptr;
  const int result = libevdev_uinput_create_from_device(model.get(), fd.get(), &device);
  if (result != 0) {
    error = uinputPath + " refused the virtual keyboard: " + std::strerror(-result);
    return nullptr;
  }
  return std::make_unique<UinputKeyboard>(std::move(fd), device);
}

LinuxVirtualKeyboardFactory::LinuxVirtualKeyboardFactory(Fallback fallback, std::string uinputPath)
    : fallback_(std::move(fallback)), uinputPath_(std::move(uinputPath)) {}

std::unique_ptr<VirtualKeyboard> LinuxVirtualKeyboardFactory::create(std::string& error) {
  error.clear();
  if (auto keyboard = newUinputKeyboard(error, uinputPath_)) return keyboard;
  if (!fallback_) return nullptr;
  std::string why;
  auto keyboard = fallback_(why);
  if (!keyboard && !why.empty()) error += "; " + why;
  return keyboard;
}

}  // namespace velto::platform::linux_live
