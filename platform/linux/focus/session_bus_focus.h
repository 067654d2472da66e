#pragma once

#include <memory>
#include <string>

#include "platform/focus_source.h"
#include "platform/main_loop.h"

// The focused application on desktops whose window manager runs scripts of
// its own: GNOME Shell (an extension shipped in the package) and KWin (a
// script loaded over the session bus). Either way the desktop calls us: the
// service owns the bus name below and takes `Changed` calls only from a
// connection of its own user.
namespace velto::platform::linux_focus {

inline constexpr const char* kFocusBusName = "com.r63.desktop.ai.Focus";
inline constexpr const char* kFocusObjectPath = "/com/r63/desktop/ai/Focus";
inline constexpr const char* kFocusInterface = "com.r63.desktop.ai.Focus1";
// The Shell extension's id, as installed under gnome-shell/extensions/.
inline constexpr const char* kGnomeExtensionUuid = "velto-focus@r63.com";

// GNOME Shell: the extension reports the focused window's app id, WM class
// and title whenever the focus or the title changes, and once whenever our
// name appears. start() fails with the way to enable it when the Shell says
// the extension is not enabled. Null when the session bus cannot be reached.
std::unique_ptr<FocusSource> newGnomeFocusSource(MainLoop& loop);

// KWin (Plasma 5 and 6): start() loads `script` (the bundle's KWin script)
// through org.kde.KWin's /Scripting and starts it; it calls back on every
// activation and caption change. Null when the session bus cannot be reached.
std::unique_ptr<FocusSource> newKdeFocusSource(MainLoop& loop, std::string script);

}  // namespace velto::platform::linux_focus
