#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::platform {

// Replaces `file` with `data` in one step: a temporary file beside it is
// written, flushed and given `mode`, then renamed over `file`, and the folder
// is flushed so the rename itself survives a power cut. A crash at any point
// leaves the old content or the new one, never a mix. A failure removes the
// temporary file, keeps the old content and says why in `error`.
//
// Where the file system allows, the temporary file has no name while it is
// written (O_TMPFILE), so a process killed mid-way leaves nothing behind;
// only the instant between naming it and the rename can leave one, which
// removeLeftovers finds.
bool replaceFile(const std::filesystem::path& file, std::string_view data, mode_t mode, std::string& error);

// Removes `file` and flushes its folder, so the removal survives a power cut.
// A file that is already gone counts as removed.
bool removeFile(const std::filesystem::path& file, std::string& error);

// Removes what replaceFile calls for `file` left beside it when the process
// was killed mid-way: regular files of this user named as its temporary
// files are, nothing else. Only for a caller that alone writes `file`, at a
// moment it is not writing it. Answers how many it removed.
std::size_t removeLeftovers(const std::filesystem::path& file);

}  // namespace velto::platform
