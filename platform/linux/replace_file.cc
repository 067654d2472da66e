#include "platform/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/unique_fd.h"

namespace velto::platform {
namespace {

// A temporary name is "." FILE "." and this many characters of
// nameCharacters, as mkostemp makes them; leftovers are found by it.
constexpr std::size_t suffixLength = 6;
constexpr std::string_view nameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names tried before giving up on linking the written file in.
constexpr int linkAttempts = 100;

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

std::string temporaryPrefix(const std::filesystem::path& file) { return "." + file.filename().string() + "."; }

bool flushFolder(const std::filesystem::path& folder, std::string& error) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    error = describe("cannot flush " + folder.string(), errno);
    return false;
  }
  return true;
}

std::string randomSuffix() {
  unsigned char bytes[suffixLength] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness only, no secret: the link attempt itself refuses a name in use.
    static unsigned counter = 0;
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
    for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += nameCharacters[b % nameCharacters.size()];
  return suffix;
}

// Written, moded and flushed: what is left is to give it the file's name.
bool fill(int fd, std::string_view data, mode_t mode, const std::string& name, std::string& error) {
  if (!writeAll(fd, data)) {
    error = describe("cannot write " + name, errno);
    return false;
  }
  if (::fchmod(fd, mode) != 0) {
    error = describe("cannot set the mode of " + name, errno);
    return false;
  }
  if (::fsync(fd) != 0) {
    error = describe("cannot flush " + name, errno);
    return false;
  }
  return true;
}

// The content is written into a file without a name, which a process killed
// while writing leaves nothing of; it gets a temporary name only to be
// renamed over the file at once. Nothing when the folder's file system has
// no such files, and the caller writes a named temporary file instead.
std::optional<bool> replaceThroughUnnamedFile(const std::filesystem::path& file, std::string_view data, mode_t mode,
                                              std::string& error) {
  auto folder = folderOf(file);
  UniqueFd out(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    error = describe("cannot create a file in " + folder.string(), errno);
    return false;
  }
  if (!fill(out.get(), data, mode, "a new " + file.filename().string() + " in " + folder.string(), error))
    return false;
  // Linking by descriptor needs a capability a user lacks; the /proc name of
  // the descriptor links the same file without it.
  std::string self = "/proc/self/fd/" + std::to_string(out.get());
  for (int attempt = 0; attempt < linkAttempts; ++attempt) {
    auto temporary = folder / (temporaryPrefix(file) + randomSuffix());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT && attempt == 0) return std::nullopt;  // no /proc
      error = describe("cannot name the new " + file.string(), errno);
      return false;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      error = describe("cannot replace " + file.string(), errno);
      ::unlink(temporary.c_str());
      return false;
    }
    return flushFolder(folder, error);
  }
  error = "cannot name the new " + file.string() + ": every temporary name tried is taken";
  return false;
}

bool replaceThroughNamedFile(const std::filesystem::path& file, std::string_view data, mode_t mode,
                             std::string& error) {
  auto folder = folderOf(file);
  std::string temporary = (folder / (temporaryPrefix(file) + std::string(suffixLength, 'X'))).string();
  UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) {
    error = describe("cannot create a file in " + folder.string(), errno);
    return false;
  }
  auto discard = [&] {
    ::unlink(temporary.c_str());
    return false;
  };
  if (!fill(out.get(), data, mode, temporary, error)) return discard();
  if (!out.close()) {
    error = describe("cannot close " + temporary, errno);
    return discard();
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    error = describe("cannot replace " + file.string(), errno);
    return discard();
  }
  return flushFolder(folder, error);
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + suffixLength) return false;
  return name.substr(prefix.size()).find_first_not_of(nameCharacters) == std::string_view::npos;
}

}  // namespace

bool replaceFile(const std::filesystem::path& file, std::string_view data, mode_t mode, std::string& error) {
  if (auto done = replaceThroughUnnamedFile(file, data, mode, error)) return *done;
  return replaceThroughNamedFile(file, data, mode, error);
}

bool removeFile(const std::filesystem::path& file, std::string& error) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return true;
    error = describe("cannot remove " + file.string(), errno);
    return false;
  }
  return flushFolder(folderOf(file), error);
}

std::size_t removeLeftovers(const std::filesystem::path& file) {
  auto folder = folderOf(file);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  DIR* listing = ::fdopendir(dir.get());
  if (!listing) return 0;
  dir.release();
  std::string prefix = temporaryPrefix(file);
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(listing)) {
    if (!isTemporaryName(entry->d_name, prefix)) continue;
    // Only a regular file of ours: a link or a folder of that name is not.
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace velto::platform
