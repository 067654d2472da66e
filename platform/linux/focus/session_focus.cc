/*
 * Picks the way to follow the focused application from the session's environment variables and
 * builds the matching source. focusBackendFor turns the variables into a backend;
 * newSessionFocusSource switches on it, calls that backend's factory and, when no source comes
 * back, writes a message for the user into `why`, which it otherwise leaves alone. The variables
 * are read here through the passed-in `getenv`, so a caller can supply an environment of its own.
 */
#include "platform/linux/focus/session_focus.h"

#include <string_view>

#include "platform/linux/focus/session_bus_focus.h"
#include "platform/linux/focus/wlr_focus_source.h"
#include "platform/linux/focus/x11_focus_source.h"

namespace velto::platform::linux_focus {
namespace {

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
bool desktopIs(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    // Elements are compared whole: in "ubuntu:GNOME" the colon is at 6, so "ubuntu" is tried, 7
    // characters go, and "GNOME" matches on the next turn.
    std::size_t colon = rest.find(':');
    std::string_view one = rest.substr(0, colon);
    if (one == name) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// An empty variable counts as unset.
bool set(const char* value) { return value && *value; }

}  // namespace

FocusBackend focusBackendFor(const std::function<const char*(const char*)>& getenv) {
  const char* desktop = getenv("XDG_CURRENT_DESKTOP");
  if (desktopIs(desktop, "GNOME")) return FocusBackend::gnome;
  if (desktopIs(desktop, "KDE")) return FocusBackend::kde;
  const char* type = getenv("XDG_SESSION_TYPE");
  bool wayland = set(getenv("WAYLAND_DISPLAY")) || (type && std::string_view(type) == "wayland");
  // X11 clients of a Wayland session (Xwayland) see only their own windows:
  // on Wayland, ask the compositor.
  if (wayland) return FocusBackend::wlroots;
  if (set(getenv("DISPLAY"))) return FocusBackend::x11;
  return FocusBackend::none;
}

std::unique_ptr<FocusSource> newSessionFocusSource(MainLoop& loop,
                                                   const std::function<const char*(const char*)>& getenv,
                                                   const std::string& kwinScript, std::string& why) {
  std::unique_ptr<FocusSource> source;
  switch (focusBackendFor(getenv)) {
    case FocusBackend::gnome:
      source = newGnomeFocusSource(loop);
      if (!source) why = "无法连接会话总线，不能跟随 GNOME 的当前应用。";
      break;
    case FocusBackend::kde:
      source = newKdeFocusSource(loop, kwinScript);
      if (!source) why = "无法连接会话总线，不能跟随 KDE 的当前应用。";
      break;
    case FocusBackend::wlroots:
      // WAYLAND_DISPLAY may be unset here, when XDG_SESSION_TYPE alone chose this backend;
      // libwayland then falls back to its default socket name.
      source = newWlrFocusSource(loop, getenv("WAYLAND_DISPLAY"));
      if (!source) why = "这个 Wayland 合成器不提供当前应用（没有 wlr-foreign-toplevel 协议），只能固定配置。";
      break;
    case FocusBackend::x11:
      source = newX11FocusSource(loop, getenv("DISPLAY"));
      if (!source) why = "无法连接 X 显示服务器，不能跟随当前应用。";
      break;
    case FocusBackend::none:
      why = "没有图形会话，不能跟随当前应用，只能固定配置。";
      break;
  }
  return source;
}

}  // namespace velto::platform::linux_focus
