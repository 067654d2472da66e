#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::firmware {

// Where the firmware tool keeps its files: the user's data folder
// ($XDG_DATA_HOME, or ~/.local/share when that is unset or not absolute).
std::filesystem::path applicationSupport();

// "Velto" under the data folder (not created).
std::filesystem::path support();
// "Velto/Factory Recovery": the recovery journal and its backups (not created).
std::filesystem::path rootDir();
// "Velto/Firmware Backups": upgrade journal and backups of new upgrades.
std::filesystem::path upgradeFolder();
// "R63 AI/Firmware Backups": the lock, and possibly a journal an older
// upgrader left there.
std::filesystem::path sharedFolder();

// Creates `folder` and any missing parents with mode 0700; an existing folder
// is accepted as it is.
void mkdirPrivate(const std::filesystem::path& folder);

// Durable, verified write: the bytes go to a temporary file beside `file`,
// which is flushed and then renamed over `file` in one step; the file and its
// folder are flushed again so the rename itself survives a power cut; finally
// the file is read back and compared. A failure before the rename leaves the
// previous content in place.
void store(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// False only when `file` certainly does not exist. One that cannot even be
// looked at (a folder on its way unreadable, a loop of links) counts as
// present, so the caller refuses it rather than acting as if it were absent.
bool mayExist(const std::filesystem::path& file);

// The parsed JSON value of `file`, or none when it cannot be read (see
// readFile) or parsed, or nests deeper than any journal does (64 levels).
std::optional<nlohmann::json> jsonRead(const std::filesystem::path& file);

// Serialises `value` compactly (no whitespace) and stores it durably.
void jsonStore(const std::filesystem::path& file, const nlohmann::json& value);

// Removes a finished journal.
void finish(const std::filesystem::path& journal);

// At most `limit` leading bytes of `file`, or none when it cannot be read or
// is no regular file (a FIFO or a device is refused without waiting on it).
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& file,
                                                  std::size_t limit);

// The per-user lock of every firmware operation: "upgrade.lock" in `folder`,
// opened with mode 0600 and locked exclusively without waiting. It is held as
// long as this object lives; the program keeps it until it exits.
class OperationLock {
 public:
  // Raises `busyMessage` when the file cannot be opened or another process
  // holds the lock.
  OperationLock(const std::filesystem::path& folder, const char* busyMessage);
  ~OperationLock();
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  int fd_;
};

}  // namespace velto::firmware
