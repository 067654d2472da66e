/*
 * Prepares on disk what a journal run reads: a scratch data folder that XDG_DATA_HOME names from
 * the first call on, a backup under the fixed id, and text with its digest marker filled in.
 */
#include "fuzz/journal_files.h"

#include <stdlib.h>

#include <fstream>

#include "firmware/transport/backup_store.h"
#include "fuzz/sim_keyboard.h"

namespace velto::fuzz {

namespace fs = std::filesystem;

fs::path dataFolder() {
  static const fs::path folder = [] {
    fs::path made = scratchFolder("data");
    ::setenv("XDG_DATA_HOME", made.c_str(), 1);
    return made;
  }();
  return folder;
}

void placeBackup(const fs::path& folder, const std::vector<std::uint8_t>& backup) {
  firmware::mkdirPrivate(folder / kBackupId);
  firmware::store(folder / kBackupId / "before.bin", backup);
}

std::string withDigest(std::string text, const std::string& digest) {
  const std::string marker = "@before@";
  // The search resumes behind the inserted digest, so replaced text is not scanned again.
  for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += digest.size())
    text.replace(at, marker.size(), digest);
  return text;
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out));
}

}  // namespace velto::fuzz
