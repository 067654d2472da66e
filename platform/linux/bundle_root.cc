/*
 * Finds the .app folder around the running program by climbing up from its path.
 */
#include "platform/bundle_root.h"

#include <system_error>

namespace velto::platform {

std::optional<std::filesystem::path> bundleRootOf(const std::filesystem::path& executable) {
  for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (dir.filename().string().ends_with(".app")) return dir;
    // The root is its own parent, so without this stop the climb would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> bundleRoot() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return bundleRootOf(self);
}

}  // namespace velto::platform
