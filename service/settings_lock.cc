/*
 * Takes the lock in the constructor, step by step: make the folder, open the lock file, check what
 * was opened, then flock it. State starts as unavailable, so an early return leaves it there
 * unless flock itself reports busy.
 */
#include "service/settings_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/base_dirs.h"

namespace velto::service {

SettingsLock::SettingsLock(const std::filesystem::path& settingsFile) : file_(settingsFile) {
  // Appends to the whole name, so settings.json becomes settings.json.lock and other.json gets a
  // lock of its own.
  file_ += ".lock";
  auto folder = file_.parent_path();
  if (!folder.empty() && !platform::makeUserFolders(folder, reason_)) return;
  // Not a link, not a FIFO to wait on: whatever else is at that name is
  // refused, not used.
  fd_ = platform::UniqueFd(::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  // Asks the open descriptor, not the name, so the file checked is the one locked.
  struct stat info {};
  if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0) {
    reason_ = "cannot open " + file_.string() + ": " + std::strerror(errno);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    reason_ = file_.string() + " is not a regular file";
    return;
  }
  // A signal may interrupt flock, so EINTR tries again.
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    state_ = errno == EWOULDBLOCK ? State::busy : State::unavailable;
    reason_ = state_ == State::busy ? "another velto-core uses " + settingsFile.string()
                                    : "cannot lock " + file_.string() + ": " + std::strerror(errno);
    return;
  }
  state_ = State::held;
}

}  // namespace velto::service
