#pragma once

#include <bitset>
#include <memory>
#include <string>

#include "platform/linux/xcb_connection.h"
#include "platform/virtual_keyboard.h"

namespace velto::platform::linux_live {

// The live runtime's output where /dev/uinput cannot be opened: key events
// injected into the X server through XTest. A Linux key code is X keycode
// minus 8, so codes above 247 have no X key and are refused. Keys still
// down when it goes are released, so an X session is never left with a
// stuck modifier.
class XTestVirtualKeyboard final : public VirtualKeyboard {
 public:
  explicit XTestVirtualKeyboard(std::shared_ptr<XcbConnection> connection);
  ~XTestVirtualKeyboard() override;
  XTestVirtualKeyboard(const XTestVirtualKeyboard&) = delete;
  XTestVirtualKeyboard& operator=(const XTestVirtualKeyboard&) = delete;

  bool key(std::uint16_t code, bool down) override;
  bool sync() override;
  std::string kind() const override { return "xtest"; }

 private:
  std::shared_ptr<XcbConnection> connection_;
  std::bitset<256> down_;
};

// Makes XTest keyboards on one connection; each create() checks that the
// server still offers XTest.
class XTestKeyboardFactory final : public VirtualKeyboardFactory {
 public:
  explicit XTestKeyboardFactory(std::shared_ptr<XcbConnection> connection);
  std::unique_ptr<VirtualKeyboard> create(std::string& error) override;

 private:
  std::shared_ptr<XcbConnection> connection_;
};

// Whether the server offers XTest, with the reason in `error` when not.
bool hasXTest(XcbConnection& connection, std::string& error);

}  // namespace velto::platform::linux_live
