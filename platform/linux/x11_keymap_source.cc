/*
 * Reads the core keyboard's keymap over a shared X connection and keeps it until the server
 * reports a change. Opening sets up XKB, selects the events, then makes the source, whose listener
 * only marks the keymap stale; the next lookup does the reading. The events are selected before
 * the first read, so a change between the two is still announced.
 */
#include "platform/linux/x11_keymap_source.h"

// xcb's XKB header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <cstdlib>

namespace velto::platform::linux_live {

std::unique_ptr<X11KeymapSource> X11KeymapSource::open(std::shared_ptr<XcbConnection> connection,
                                                       std::string& error) {
  std::uint8_t xkbEvent = 0;
  if (xkb_x11_setup_xkb_extension(connection->get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent,
                                  nullptr) != 1) {
    error = "the X server has no XKB extension";
    return nullptr;
  }
  std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection->get());
  if (device < 0) {
    error = "the X server has no core keyboard";
    return nullptr;
  }
  constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  constexpr std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                  XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                  XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                  XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_void_cookie_t selected = xcb_xkb_select_events_checked(connection->get(), static_cast<std::uint16_t>(device),
                                                             events, 0, events, parts, parts, nullptr);
  if (xcb_generic_error_t* failed = xcb_request_check(connection->get(), selected)) {
    std::free(failed);
    error = "the X server refused keyboard notifications";
    return nullptr;
  }
  connection->handleQueuedSoon();
  std::unique_ptr<X11KeymapSource> source(new X11KeymapSource(std::move(connection), device, xkbEvent));
  // The constructor cannot report a failure, so the context is checked here, before reload uses
  // it.
  if (!source->context_) {
    error = "cannot make an xkbcommon context";
    return nullptr;
  }
  source->reload();
  if (!source->keymap_) {
    error = "cannot read the X server's keymap";
    return nullptr;
  }
  return source;
}

X11KeymapSource::X11KeymapSource(std::shared_ptr<XcbConnection> connection, std::int32_t device,
                                 std::uint8_t xkbEvent)
    : connection_(std::move(connection)), context_(newXkbContext()), device_(device), xkbEvent_(xkbEvent) {
  listener_ = connection_->listen([this](const xcb_generic_event_t& event) {
    // The top bit marks an event that a client sent with SendEvent; without it the type can be
    // compared with the one event code that all XKB events share.
    if ((event.response_type & 0x7f) != xkbEvent_) return;
    // Every XKB event starts with the same header; its second byte is the kind.
    auto kind = reinterpret_cast<const xcb_xkb_map_notify_event_t&>(event).xkbType;
    if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) stale_ = true;
  });
}

// The listener captures this, so it must go before the object does; the connection is shared and
// may live on.
X11KeymapSource::~X11KeymapSource() { connection_->unlisten(listener_); }

xkb_keymap* X11KeymapSource::current() {
  if (stale_) reload();
  return keymap_.get();
}

void X11KeymapSource::reload() {
  // On a broken connection the last keymap stays in use and stale_ stays set.
  if (connection_->broken()) return;
  XkbKeymapPtr fresh(
      xkb_x11_keymap_new_from_device(context_.get(), connection_->get(), device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
  // Reading the keymap waits for replies, which can pull events into xcb's queue. Their handling
  // is posted even when the read failed, since they may belong to other listeners.
  connection_->handleQueuedSoon();
  // A keymap that cannot be read now (the server mid-change) keeps the last
  // one, and the next lookup tries again.
  if (!fresh) return;
  keymap_ = std::move(fresh);
  stale_ = false;
}

}  // namespace velto::platform::linux_live
