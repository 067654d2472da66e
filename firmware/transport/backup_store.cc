#include "firmware/transport/backup_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/transport/failure.h"
#include "platform/unique_fd.h"

namespace velto::firmware {
namespace fs = std::filesystem;

namespace {

// The error description the user sees for a failed system call on `path`.
std::string describe(const fs::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

void raise(const std::string& description, const char* fallback) {
  require(false, description.empty() ? fallback : description.c_str());
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Flushes the entries of `folder` (names added, renamed or removed) to disk;
// on failure errno says why.
bool flushFolder(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::fsync(fd.get()) == 0) return true;
  const int error = errno;
  fd.close();
  errno = error;
  return false;
}

// `file` opened for reading when it is a regular file (through any links),
// else nothing. Opened without blocking: a FIFO waits for a writer to open,
// and a device may never answer; neither is a file the tool reads.
platform::UniqueFd openRegular(const fs::path& file) {
  platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat entry;
  if (in.get() < 0 || ::fstat(in.get(), &entry) != 0 || !S_ISREG(entry.st_mode)) return {};
  return in;
}

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// Replaces `file` with `bytes` in one step: a private temporary file in the
// same folder, written and flushed, then renamed over the target.
void replaceAtomically(const fs::path& file, std::span<const std::uint8_t> bytes) {
  std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) raise(describe(file, errno), "无法持久保存备份。");
  platform::UniqueFd out(fd);
  bool written = writeAll(out.get(), bytes) && ::fsync(out.get()) == 0;
  int error = errno;
  written = out.close() && written;
  if (written && ::rename(temporary.c_str(), file.c_str()) == 0) return;
  if (written) error = errno;
  ::unlink(temporary.c_str());
  raise(describe(file, error), "无法持久保存备份。");
}

}  // namespace

fs::path applicationSupport() {
  // Relative values are invalid for XDG_DATA_HOME and are ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
  return homeFolder() / ".local" / "share";
}

fs::path support() { return applicationSupport() / "Velto"; }
fs::path rootDir() { return support() / "Factory Recovery"; }
fs::path upgradeFolder() { return support() / "Firmware Backups"; }
fs::path sharedFolder() { return applicationSupport() / "R63 AI" / "Firmware Backups"; }

void mkdirPrivate(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have taken bits away; the folder is exactly 0700.
      if (::chmod(partial.c_str(), 0700) != 0) raise(describe(partial, errno), "备份目录无法创建。");
      // The new name is an entry of the parent: flushed, the folder survives
      // a power cut along with whatever is stored in it later.
      const fs::path parent = partial.has_parent_path() ? partial.parent_path() : fs::path(".");
      if (!flushFolder(parent)) raise(describe(parent, errno), "备份目录无法创建。");
      continue;
    }
    int error = errno;
    struct stat existing;
    if (error == EEXIST && ::stat(partial.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
    raise(describe(partial, error == EEXIST ? ENOTDIR : error), "备份目录无法创建。");
  }
}

void store(const fs::path& file, std::span<const std::uint8_t> bytes) {
  replaceAtomically(file, bytes);

  platform::UniqueFd in = openRegular(file);
  require(in.get() >= 0, "无法重新打开备份。");

  // Linux has no stronger flush than fsync. The folder is flushed as well:
  // the rename is an entry of the folder, and without it a power cut could
  // bring back the previous file.
  bool flushed = ::fsync(in.get()) == 0 && flushFolder(file.parent_path());
  require(flushed, "无法同步备份到磁盘。");

  std::vector<std::uint8_t> back;
  back.reserve(bytes.size());
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t count = ::read(in.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) back.assign(bytes.size() + 1, 0);  // unreadable: never equal
    if (count <= 0) break;
    back.insert(back.end(), chunk, chunk + count);
  }
  require(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()), "落盘的备份校验失败。");
}

bool mayExist(const fs::path& file) {
  struct stat entry;
  return ::lstat(file.c_str(), &entry) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::optional<std::vector<std::uint8_t>> readFile(const fs::path& file, std::size_t limit) {
  platform::UniqueFd in = openRegular(file);
  if (in.get() < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (bytes.size() < limit) {
    ssize_t count = ::read(in.get(), chunk, std::min(sizeof chunk, limit - bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  return bytes;
}

std::optional<nlohmann::json> jsonRead(const fs::path& file) {
  // Journals are a few hundred bytes; anything near this size is no journal.
  constexpr std::size_t kLimit = 1 << 20;
  // Journals are flat objects. Parsing any depth is safe, but copying,
  // comparing or writing a value recurses once per level, and a file of
  // nothing but brackets would run the stack out.
  constexpr int kDepthLimit = 64;
  auto bytes = readFile(file, kLimit);
  if (!bytes) return std::nullopt;
  bool tooDeep = false;
  const auto watch = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    tooDeep = tooDeep || depth >= kDepthLimit;  // depth: the levels around this value
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(bytes->begin(), bytes->end(), watch, false);
  if (value.is_discarded() || tooDeep) return std::nullopt;
  return value;
}

void jsonStore(const fs::path& file, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& error) {
    require(false, error.what());
  }
  store(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void finish(const fs::path& journal) {
  if (::unlink(journal.c_str()) != 0) raise(describe(journal, errno), "无法关闭升级记录。");
  // The removal is durable only once the folder is flushed.
  flushFolder(journal.parent_path());
}

OperationLock::OperationLock(const fs::path& folder, const char* busyMessage)
    : fd_(::open((folder / "upgrade.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  require(fd_ >= 0, busyMessage);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    require(false, busyMessage);
  }
}

OperationLock::~OperationLock() { ::close(fd_); }

}  // namespace velto::firmware
