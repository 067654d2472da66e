#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velto::platform {

// The one output device of the live runtime: key codes are Linux input
// event codes, and nothing reaches the session before sync().
class VirtualKeyboard {
 public:
  virtual ~VirtualKeyboard() = default;
  // False when the event could not be written (the device is gone).
  virtual bool key(std::uint16_t code, bool down) = 0;
  virtual bool sync() = 0;
  // "uinput" or "xtest".
  virtual std::string kind() const = 0;
};

// Makes the virtual keyboard when the live link turns on: a uinput device
// named "Velto virtual keyboard" where /dev/uinput opens, else XTest on X11.
// Null, with the reason in `error`, when neither is possible.
class VirtualKeyboardFactory {
 public:
  virtual ~VirtualKeyboardFactory() = default;
  virtual std::unique_ptr<VirtualKeyboard> create(std::string& error) = 0;
};

}  // namespace velto::platform
