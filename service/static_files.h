#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::service {

// Maps a decoded request path to a file inside the page folder. Refused:
// empty, "." or ".." segments, hidden names, backslashes and NUL bytes, and
// anything whose real location (after symbolic links) is not inside `root`.
// "/" and folder paths name their index.html.
std::optional<std::filesystem::path> resolveResource(const std::filesystem::path& root,
                                                     std::string_view requestPath);

// The Content-Type a file is served with, chosen by its extension.
std::string contentTypeFor(const std::filesystem::path& file);

}  // namespace velto::service
