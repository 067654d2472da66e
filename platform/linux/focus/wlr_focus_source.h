#pragma once

#include <memory>

#include "platform/focus_source.h"
#include "platform/main_loop.h"

namespace velto::platform::linux_focus {

// The focused toplevel on a wlroots compositor (sway, Hyprland, river,
// labwc): zwlr_foreign_toplevel_manager_v1, whose handles tell their app id,
// title and state, each change closed by `done`. Null when `display` (a
// WAYLAND_DISPLAY name, or null for the environment's) cannot be reached or
// the compositor does not offer the manager.
std::unique_ptr<FocusSource> newWlrFocusSource(MainLoop& loop, const char* display);

}  // namespace velto::platform::linux_focus
