/*
 * Replaces or removes a file so that the change survives a crash. New content goes to a temporary
 * file beside the target, is flushed, and only then renamed over it, so a reader sees the old
 * content or the new, not a mixture. Flushing the folder last makes the rename or removal itself
 * durable.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace velto::platform {
namespace {

std::string describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part: after 4 bytes of 10, the loop goes on with the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  return folder.empty() ? "." : folder;
}

bool flushFolder(const std::filesystem::path& folder, std::string& error) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    error = describe("cannot flush " + folder.string(), errno);
    return false;
  }
  return true;
}

}  // namespace

bool replaceFile(const std::filesystem::path& file, std::string_view data, mode_t mode, std::string& error) {
  auto folder = folderOf(file);
  // The same folder means the same file system, which rename() needs; mkostemp fills in the X's in
  // place.
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) {
    error = describe("cannot create a file in " + folder.string(), errno);
    return false;
  }
  auto discard = [&](const std::string& what) {
    // The message comes before unlink(), which may overwrite errno.
    error = describe(what, errno);
    ::unlink(temporary.c_str());
    return false;
  };
  if (!writeAll(out.get(), data)) return discard("cannot write " + temporary);
  if (::fchmod(out.get(), mode) != 0) return discard("cannot set the mode of " + temporary);
  if (::fsync(out.get()) != 0) return discard("cannot flush " + temporary);
  if (!out.close()) return discard("cannot close " + temporary);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return discard("cannot replace " + file.string());
  // The new content is already in place here, even if this flush fails and the result is false.
  return flushFolder(folder, error);
}

bool removeFile(const std::filesystem::path& file, std::string& error) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return true;
    error = describe("cannot remove " + file.string(), errno);
    return false;
  }
  return flushFolder(folderOf(file), error);
}

}  // namespace velto::platform
