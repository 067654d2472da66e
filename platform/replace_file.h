#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::platform {

// Replaces `file` with `data` in one step: a temporary file beside it is
// written, flushed and given `mode`, then renamed over `file`, and the folder
// is flushed so the rename itself survives a power cut. A crash at any point
// leaves the old content or the new one, never a mix. A failure removes the
// temporary file, keeps the old content and says why in `error`.
bool replaceFile(const std::filesystem::path& file, std::string_view data, mode_t mode, std::string& error);

// Removes `file` and flushes its folder, so the removal survives a power cut.
// A file that is already gone counts as removed.
bool removeFile(const std::filesystem::path& file, std::string& error);

}  // namespace velto::platform
