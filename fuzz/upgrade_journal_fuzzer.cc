// Any text as the upgrade journal "active.json" that an interrupted upgrade
// left, read as the upgrade command line reads it, and then written back
// with a new phase as the rollback does. The backup it may name holds a
// revision-34 flash; "@before@" in the input stands for its digest.
// Besides not crashing: every refusal is the tool's own failure; an accepted
// journal names the backup by its canonical id, the keyboard's port, a
// digest that matches the backup and a target revision of 34 to 36; and a
// journal written back reads back as the same value.
#include <cstdint>
#include <string>

#include "firmware/transport/backup_store.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/image.h"
#include "firmware/transport/journal.h"
#include "firmware/transport/process.h"
#include "fuzz/journal_files.h"
#include "fuzz/sim_keyboard.h"
#include "sim/buildset.h"

namespace {

using velto::fuzz::check;
namespace firmware = velto::firmware;
namespace fs = std::filesystem;

struct Setting {
  std::vector<std::uint8_t> backup = velto::sim::revisionImage(34);
  std::string digest = firmware::digest(backup);
  fs::path folder;
  Setting() {
    velto::fuzz::dataFolder();
    folder = firmware::upgradeFolder();
    firmware::mkdirPrivate(folder);
    velto::fuzz::placeBackup(folder, backup);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Setting setting;
  const fs::path file = setting.folder / firmware::kJournalName;
  velto::fuzz::writeText(file, velto::fuzz::withDigest(std::string(reinterpret_cast<const char*>(data), size),
                                                      setting.digest));
  firmware::process() = firmware::Process{};

  try {
    check(firmware::journalFolder() == setting.folder);
    const firmware::Journal journal = firmware::readJournal(file);
    const std::string id = journal.record.at("id").get<std::string>();
    check(id == velto::fuzz::kBackupId);
    check(firmware::process().port == journal.record.at("port").get<std::string>());
    check(journal.backup == setting.backup && journal.record.at("before") == setting.digest);
    check(journal.to >= 34 && journal.to <= 36);
  } catch (const firmware::VeltoUpdate&) {
    // A refused journal is the tool's own failure.
  }

  try {
    if (auto record = firmware::jsonRead(file); record && record->is_object()) {
      (*record)["phase"] = "restored";
      firmware::jsonStore(file, *record);
      check(firmware::jsonRead(file) == *record);
    }
  } catch (const firmware::VeltoUpdate&) {
    // A journal that cannot be stored is refused in the same way.
  }
  return 0;
}
