#pragma once

#include <memory>
#include <string>

#include "platform/linux/xcb_connection.h"
#include "platform/linux/xkb_handles.h"
#include "platform/linux/xkb_session_keymap.h"

namespace velto::platform::linux_live {

// The X server's keymap of its core keyboard, through xkbcommon-x11. It is
// read again after the server announces a new keyboard or a mapping change
// (setxkbmap, a layout switcher, a client binding a keycode), lazily: a
// burst of notifications costs one read, at the next lookup.
class X11KeymapSource final : public XkbKeymapSource {
 public:
  // Null, with the reason in `error`, when the server has no usable XKB.
  static std::unique_ptr<X11KeymapSource> open(std::shared_ptr<XcbConnection> connection, std::string& error);
  ~X11KeymapSource() override;
  X11KeymapSource(const X11KeymapSource&) = delete;
  X11KeymapSource& operator=(const X11KeymapSource&) = delete;

  xkb_keymap* current() override;

 private:
  X11KeymapSource(std::shared_ptr<XcbConnection> connection, std::int32_t device, std::uint8_t xkbEvent);
  void reload();

  std::shared_ptr<XcbConnection> connection_;
  XkbContextPtr context_;
  XkbKeymapPtr keymap_;
  std::int32_t device_;
  std::uint8_t xkbEvent_;
  int listener_ = 0;
  bool stale_ = true;
};

}  // namespace velto::platform::linux_live
