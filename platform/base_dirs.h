#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velto::platform {

// Reads one environment variable; nullptr when it is unset.
using Environment = std::function<const char*(const char*)>;

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
// A relative value of either is invalid and ignored, as the base directory
// rules say; nothing when neither gives an absolute folder.
std::optional<std::filesystem::path> configHome(const Environment& env);

// Creates each missing folder of `folder` owner-only, as the base directory
// rules ask of folders made for the user; folders that exist keep their
// mode. False, with the reason in `error`, when one cannot be made.
bool makeUserFolders(const std::filesystem::path& folder, std::string& error);

}  // namespace velto::platform
