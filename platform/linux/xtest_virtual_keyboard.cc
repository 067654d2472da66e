/*
 * Turns Linux key codes into fake key events on the X server. The factory asks hasXTest() before
 * each keyboard it makes; key() queues an event and notes the key's state in down_, sync() sends
 * the queue out, and the destructor releases the keys still marked in down_.
 */
#include "platform/linux/xtest_virtual_keyboard.h"

#include <xcb/xtest.h>

#include <cstdlib>

namespace velto::platform::linux_live {

bool hasXTest(XcbConnection& connection, std::string& error) {
  if (connection.broken()) {
    error = "the connection to the X server is broken";
    return false;
  }
  xcb_test_get_version_reply_t* version =
      xcb_test_get_version_reply(connection.get(), xcb_test_get_version(connection.get(), 2, 2), nullptr);
  // Waiting for the reply can pull events into xcb's own queue, where the socket no longer shows
  // them as readable.
  connection.handleQueuedSoon();
  if (version == nullptr) {
    error = "the X server has no XTEST extension";
    return false;
  }
  std::free(version);
  return true;
}

XTestVirtualKeyboard::XTestVirtualKeyboard(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)) {}

XTestVirtualKeyboard::~XTestVirtualKeyboard() {
  if (down_.none()) return;
  for (std::size_t keycode = 0; keycode < down_.size(); ++keycode)
    if (down_[keycode])
      xcb_test_fake_input(connection_->get(), XCB_KEY_RELEASE, static_cast<std::uint8_t>(keycode), XCB_CURRENT_TIME,
                          XCB_NONE, 0, 0, 0);
  xcb_flush(connection_->get());
}

bool XTestVirtualKeyboard::key(std::uint16_t code, bool down) {
  constexpr std::uint16_t offset = 8;
  // 247 is the highest code let through: 247 + 8 is 255, while 248 would become 256 and wrap to 0
  // in eight bits.
  if (code == 0 || code > 255 - offset || connection_->broken()) return false;
  const auto keycode = static_cast<std::uint8_t>(code + offset);
  xcb_test_fake_input(connection_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE,
                      0, 0, 0);
  down_[keycode] = down;
  return true;
}

// xcb_flush() answers 0 or less on failure.
bool XTestVirtualKeyboard::sync() { return xcb_flush(connection_->get()) > 0 && !connection_->broken(); }

XTestKeyboardFactory::XTestKeyboardFactory(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)) {}

std::unique_ptr<VirtualKeyboard> XTestKeyboardFactory::create(std::string& error) {
  if (!hasXTest(*connection_, error)) return nullptr;
  return std::make_unique<XTestVirtualKeyboard>(connection_);
}

}  // namespace velto::platform::linux_live
