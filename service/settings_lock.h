#pragma once

#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace velto::service {

// velto-core's exit status when another velto-core uses the same settings
// file; the desktop app tells the user so instead of a bare failure.
inline constexpr int settingsInUseStatus = 4;

// Only one process at a time may use a settings file: two would each save
// what they hold, and the last save would silently undo the other's changes
// (two launches without a session bus, two sessions of one user). An
// exclusive flock on "FILE.lock" beside the file, taken without waiting and
// held for the lock's life; the kernel ends it with the process however the
// process ends, so a killed service never leaves its folder locked.
class SettingsLock {
 public:
  enum class State {
    held,         // this process alone uses the file now
    busy,         // another process does
    unavailable,  // the lock file cannot be made, as in a read-only folder,
                  // where no process can save the settings either
  };

  // Creates the file's folder, owner-only, when it is missing, and takes the
  // lock.
  explicit SettingsLock(const std::filesystem::path& settingsFile);

  State state() const { return state_; }
  const std::filesystem::path& file() const { return file_; }
  // Why the lock is not held; empty while it is.
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path file_;
  platform::UniqueFd fd_;
  State state_ = State::unavailable;
  std::string reason_;
};

}  // namespace velto::service
