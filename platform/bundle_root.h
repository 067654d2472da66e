#pragma once

#include <filesystem>
#include <optional>

namespace velto::platform {

// The folder of the bundle the running program belongs to: the nearest
// ancestor of the executable whose name ends in ".app". Nothing when the
// program does not run from a bundle.
std::optional<std::filesystem::path> bundleRoot();

// The same walk from any executable path; kept apart so it can be tested.
std::optional<std::filesystem::path> bundleRootOf(const std::filesystem::path& executable);

}  // namespace velto::platform
