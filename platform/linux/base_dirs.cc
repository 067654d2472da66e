/*
 * Picks the user's configuration directory from the environment and creates a folder with its
 * missing parents.
 */
#include "platform/base_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace velto::platform {

std::optional<std::filesystem::path> configHome(const Environment& env) {
  // A relative or empty value counts as unset, so HOME is tried next.
  if (const char* xdg = env("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = env("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

bool makeUserFolders(const std::filesystem::path& folder, std::string& error) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : folder) {
    partial /= part;
    // EEXIST is expected for the leading components, "/" first of all.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + partial.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace velto::platform
