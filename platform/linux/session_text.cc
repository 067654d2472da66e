#include "platform/linux/session_text.h"

#include <cstdlib>

#include "platform/linux/wayland_connection.h"
#include "platform/linux/wayland_keymap_source.h"
#include "platform/linux/wayland_unicode_typer.h"
#include "platform/linux/x11_keymap_source.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xkb_session_keymap.h"
#include "platform/linux/xtest_unicode_typer.h"
#include "platform/linux/xtest_virtual_keyboard.h"

namespace velto::platform::linux_live {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool openWayland(MainLoop& loop, const std::string& display, SessionText& text) {
  std::string error;
  auto forKeymap = WaylandConnection::open(loop, display, error);
  if (!forKeymap) {
    text.notes.push_back(error);
    return false;
  }
  text.session = "wayland";
  if (auto source = WaylandKeymapSource::open(std::move(forKeymap), error))
    text.keymap = std::make_unique<XkbSessionKeymap>(std::move(source));
  else
    text.notes.push_back(error);
  auto forTyper = WaylandConnection::open(loop, display, error);
  if (forTyper) text.typer = WaylandUnicodeTyper::open(std::move(forTyper), error);
  if (!text.typer)
    text.notes.push_back(error + ": characters the layout lacks cannot be typed");
  return true;
}

bool openX11(MainLoop& loop, const std::string& display, SessionText& text) {
  std::string error;
  auto connection = XcbConnection::open(loop, display, error);
  if (!connection) {
    text.notes.push_back(error);
    return false;
  }
  text.session = "x11";
  std::unique_ptr<XTestUnicodeTyper> typer = XTestUnicodeTyper::open(connection, error);
  if (!typer) text.notes.push_back(error + ": characters the layout lacks cannot be typed");
  if (auto source = X11KeymapSource::open(connection, error)) {
    // Keycodes the typer has bound for a moment are not the layout's.
    std::shared_ptr<const std::bitset<256>> borrowed;
    if (typer) borrowed = typer->borrowedKeycodes();
    text.keymap = std::make_unique<XkbSessionKeymap>(std::move(source), [borrowed](xkb_keycode_t keycode) {
      return borrowed && keycode < 256 && (*borrowed)[keycode];
    });
  } else {
    text.notes.push_back(error);
  }
  std::string noXTest;
  if (hasXTest(*connection, noXTest))
    text.xtest = std::make_unique<XTestKeyboardFactory>(connection);
  else
    text.notes.push_back(noXTest);
  text.typer = std::move(typer);
  return true;
}

}  // namespace

SessionDisplays SessionDisplays::fromEnvironment() { return {variable("WAYLAND_DISPLAY"), variable("DISPLAY")}; }

SessionText makeSessionText(MainLoop& loop, const SessionDisplays& displays) {
  SessionText text;
  if (!displays.wayland.empty() && openWayland(loop, displays.wayland, text)) return text;
  if (!displays.x11.empty() && openX11(loop, displays.x11, text)) return text;
  if (displays.wayland.empty() && displays.x11.empty()) text.notes.push_back("no display server in this session");
  return text;
}

}  // namespace velto::platform::linux_live
