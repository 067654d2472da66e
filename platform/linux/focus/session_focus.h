#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/focus_source.h"
#include "platform/main_loop.h"

namespace velto::platform::linux_focus {

enum class FocusBackend { gnome, kde, wlroots, x11, none };

// The backend a session calls for, from what the session says of itself:
// the desktop first (GNOME and KDE have their own, on either display
// server), then the display server. `getenv` reads the session's variables.
FocusBackend focusBackendFor(const std::function<const char*(const char*)>& getenv);

// The focus source of this session, or null with the reason (for the page)
// in `why`: a Wayland compositor without the foreign-toplevel manager, or
// no display at all. `kwinScript` is the bundle's KWin script.
std::unique_ptr<FocusSource> newSessionFocusSource(MainLoop& loop,
                                                   const std::function<const char*(const char*)>& getenv,
                                                   const std::string& kwinScript, std::string& why);

}  // namespace velto::platform::linux_focus
