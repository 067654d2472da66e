#pragma once

#include <memory>

#include "platform/focus_source.h"
#include "platform/main_loop.h"

namespace velto::platform::linux_focus {

// The focused X11 client: `_NET_ACTIVE_WINDOW` on the root (PropertyNotify),
// then WM_CLASS and _NET_WM_NAME of the client window below the frame the
// window manager names; title changes of that client are followed too.
// Where the window manager sets no `_NET_ACTIVE_WINDOW` (or there is none),
// FocusIn on the top-level windows and GetInputFocus, walking up from a focus
// proxy to its top-level client. Null when `display` cannot be opened.
std::unique_ptr<FocusSource> newX11FocusSource(MainLoop& loop, const char* display);

}  // namespace velto::platform::linux_focus
