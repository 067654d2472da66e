// Any text as the recovery journal "active.json", and optionally as the
// receipt beside its backup, picked up by the recovery task as an
// interrupted recovery. The input is the journal, then, after a line
// "--receipt--", the receipt; "@before@" stands for the digest of the backup,
// a revision-36 flash. The keyboard runs revision 36 and, when switched,
// takes an hour to show its bootloader, so no run reaches the flash.
// Besides not crashing: the task ends with its own failure or none, leaves
// nothing open, never changes the backup or the keyboard's flash, and a
// task that ends without failure has removed the journal.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

#include "firmware/recovery/state.h"
#include "firmware/recovery/transaction.h"
#include "firmware/transport/backup_store.h"
#include "firmware/transport/bootloader.h"
#include "firmware/transport/image.h"
#include "fuzz/journal_files.h"
#include "fuzz/sim_keyboard.h"
#include "sim/buildset.h"

namespace {

using velto::fuzz::check;
using velto::sim::Bytes;
namespace firmware = velto::firmware;
namespace fs = std::filesystem;

struct Setting {
  Bytes backup = velto::sim::revisionImage(36);
  std::string digest = firmware::digest(backup);
  fs::path root;
  velto::fuzz::SimulatedKeyboard keyboard{[] {
    velto::sim::KeyboardOptions options;
    options.delays.toBootloader = std::chrono::hours(1);
    return options;
  }()};
  struct stat placed {};
  Setting() {
    velto::fuzz::dataFolder();
    root = firmware::rootDir();
    firmware::mkdirPrivate(root);
    velto::fuzz::placeBackup(root, backup);
    check(::stat(backupFile().c_str(), &placed) == 0);
  }
  fs::path backupFile() const { return root / velto::fuzz::kBackupId / firmware::kBackupName; }
  // Reading the whole backup back costs more than the run: a file written
  // or replaced shows in its inode, size or modification time, and only
  // then are its bytes compared.
  bool backupUnchanged() {
    struct stat now {};
    if (::stat(backupFile().c_str(), &now) != 0) return false;
    if (now.st_ino == placed.st_ino && now.st_size == placed.st_size && now.st_mtim.tv_sec == placed.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == placed.st_mtim.tv_nsec)
      return true;
    placed = now;
    return firmware::readFile(backupFile(), firmware::kFlashSize + 1) == backup;
  }
};

bool switched() {
  for (const velto::fuzz::Sent& request : velto::fuzz::sent()) {
    if (request.hid && request.bytes.size() > 5 && request.bytes[1] == 0x03 &&
        std::memcmp(&request.bytes[2], "BOOT", 4) == 0)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setting setting;
  std::string text = velto::fuzz::withDigest(std::string(reinterpret_cast<const char*>(data), size), setting.digest);
  const fs::path journal = setting.root / firmware::kRecoveryJournalName;
  const fs::path receipt = setting.root / velto::fuzz::kBackupId / firmware::kReceiptName;
  const std::string separator = "\n--receipt--\n";
  const std::size_t split = text.find(separator);
  velto::fuzz::writeText(journal, text.substr(0, split));
  std::error_code ignored;
  fs::remove(receipt, ignored);
  if (split != std::string::npos) velto::fuzz::writeText(receipt, text.substr(split + separator.size()));

  setting.keyboard.use();
  firmware::recoveryState() = firmware::RecoveryState{};
  const std::optional<std::string> failure = firmware::recoveryTask(std::nullopt);
  firmware::recoveryState() = firmware::RecoveryState{};

  const velto::sim::ResourceCounters resources = setting.keyboard.bus().resources();
  check(resources.referencesHeld() == 0 && resources.handlesOpen() == 0);
  check(setting.backupUnchanged());
  // The flash changes only through the bootloader's page erases and writes.
  const velto::sim::KeyboardCounters counters = setting.keyboard.bus().status().counters;
  check(counters.count("erasePage") == 0 && counters.count("writePage") == 0);
  if (!failure) check(!fs::exists(journal));
  if (switched()) {
    setting.keyboard.bus().unplug();
    setting.keyboard.bus().plug();
  }
  return 0;
}
