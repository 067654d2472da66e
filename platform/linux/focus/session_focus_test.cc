// Which focus backend a session calls for, from its own variables.
#include "platform/linux/focus/session_focus.h"

#include <gtest/gtest.h>

#include <map>

namespace velto::platform::linux_focus {
namespace {

// Each case is a whole environment with the backend it must give, so a change in the order of the
// checks shows up: the sway case sets both displays and would turn into x11 if DISPLAY were looked
// at first.
TEST(SessionFocus, TheDesktopComesFirstThenTheDisplayServer) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    FocusBackend backend;
  } cases[] = {
      {{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"WAYLAND_DISPLAY", "wayland-0"}}, FocusBackend::gnome},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"DISPLAY", ":0"}}, FocusBackend::gnome},  // GNOME on X11 too
      {{{"XDG_CURRENT_DESKTOP", "KDE"}, {"WAYLAND_DISPLAY", "wayland-0"}}, FocusBackend::kde},
      {{{"XDG_CURRENT_DESKTOP", "sway"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}},
       FocusBackend::wlroots},  // Xwayland's DISPLAY sees only X clients
      {{{"XDG_SESSION_TYPE", "wayland"}}, FocusBackend::wlroots},
      {{{"XDG_CURRENT_DESKTOP", "XFCE"}, {"DISPLAY", ":0"}}, FocusBackend::x11},
      {{{"DISPLAY", ":1"}}, FocusBackend::x11},
      {{{"XDG_CURRENT_DESKTOP", "GNOME-Flashback"}, {"DISPLAY", ":0"}}, FocusBackend::x11},  // not GNOME Shell
      {{{"DISPLAY", ""}}, FocusBackend::none},
      {{}, FocusBackend::none},
  };
  for (const Case& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // A missing variable gives null, as the C getenv does, while a present one gives a pointer
      // into the case's map, which outlives the call. The empty DISPLAY case thus tests "set but
      // empty" apart from "unset".
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(focusBackendFor(getenv), c.backend) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace velto::platform::linux_focus
