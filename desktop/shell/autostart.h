#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base_dirs.h"

namespace velto::shell {

// "Start at login" is one desktop entry in the user's autostart folder,
// named after the app id like the installed entry, so a session that lists
// both shows one app: $XDG_CONFIG_HOME/autostart/com.r63.desktop.ai.desktop
// (~/.config by default). Nothing when no configuration folder is known.
std::optional<std::filesystem::path> autostartFile(const platform::Environment& env);

// The entry that starts `executable` with "--background" (window hidden);
// nothing when `executable` is not absolute or holds a control character,
// "%" or "\\", which no Exec line carries to every session's launcher.
std::optional<std::string> autostartEntry(const std::filesystem::path& executable);

// Whether the session starts the app at login: the entry is a regular file
// (not a link) and neither hides itself (Hidden=true) nor was switched off
// in GNOME (X-GNOME-Autostart-enabled=false).
bool autostartEnabled(const platform::Environment& env);

// Writes the entry for `executable` (on) or removes it (off). The entry is
// replaced in one step, so a crash never leaves half an entry for the
// session to run. Anything but a regular file at that place is left alone
// and refused, with the reason in `error`.
bool setAutostart(bool on, const platform::Environment& env, const std::filesystem::path& executable,
                  std::string& error);

}  // namespace velto::shell
