#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/virtual_keyboard.h"

namespace velto::platform::linux_live {

// The name the runtime's own output device carries; the keyboard source
// never lists a node of that name.
inline constexpr const char* kVirtualKeyboardName = "Velto virtual keyboard";

// A uinput keyboard named kVirtualKeyboardName: every key code a keyboard
// can send by itself (1 to 255, the media keys among them) and EV_REP, so
// the kernel repeats a held key as it does for a real keyboard. Null, with
// the reason in `error`, when `uinputPath` cannot be opened or refuses the
// device. Keys still down when it goes are released first.
std::unique_ptr<VirtualKeyboard> newUinputKeyboard(std::string& error, const std::string& uinputPath = "/dev/uinput");

// uinput where it can be had, else `fallback` (XTest on X11, or null where
// there is none). A keyboard from the fallback comes with `error` still
// telling why uinput is not in use, for the page.
class LinuxVirtualKeyboardFactory final : public VirtualKeyboardFactory {
 public:
  using Fallback = std::function<std::unique_ptr<VirtualKeyboard>(std::string& error)>;
  explicit LinuxVirtualKeyboardFactory(Fallback fallback = nullptr, std::string uinputPath = "/dev/uinput");
  std::unique_ptr<VirtualKeyboard> create(std::string& error) override;

 private:
  Fallback fallback_;
  std::string uinputPath_;
};

}  // namespace velto::platform::linux_live
