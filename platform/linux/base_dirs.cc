/*
 * Picks the user's configuration folder from the environment.
 */
#include "platform/base_dirs.h"

namespace velto::platform {

std::optional<std::filesystem::path> configHome(const Environment& env) {
  // An empty or relative value is passed over in favour of HOME.
  if (const char* xdg = env("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = env("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

}  // namespace velto::platform
