#pragma once

#include <memory>
#include <string>

#include "platform/linux/wayland_connection.h"
#include "platform/linux/wayland_typer_keymap.h"
#include "platform/linux/xkb_handles.h"
#include "platform/linux/xkb_session_keymap.h"

namespace velto::platform::linux_live {

// A Wayland session's keymap: the one the compositor sends to the first
// seat's wl_keyboard, at once and again on every layout change, with no
// surface or focus needed. A seat without a keyboard has none.
class WaylandKeymapSource final : public XkbKeymapSource {
 public:
  // Null, with the reason in `error`, when the compositor has no seat.
  static std::unique_ptr<WaylandKeymapSource> open(std::unique_ptr<WaylandConnection> connection,
                                                   std::string& error);
  ~WaylandKeymapSource() override;
  WaylandKeymapSource(const WaylandKeymapSource&) = delete;
  WaylandKeymapSource& operator=(const WaylandKeymapSource&) = delete;

  xkb_keymap* current() override { return keymap_.get(); }

  // Compiles a keymap the compositor sent; false (and the last keymap kept)
  // when it is too large, unreadable or one of the typer's.
  bool take(int fd, std::uint32_t size);
  void capabilities(std::uint32_t capabilities);

 private:
  explicit WaylandKeymapSource(std::unique_ptr<WaylandConnection> connection);

  std::unique_ptr<WaylandConnection> connection_;
  XkbContextPtr context_;
  XkbKeymapPtr keymap_;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
};

}  // namespace velto::platform::linux_live
