#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::firmware {

// The name of an unfinished upgrade's journal in its journal folder.
inline constexpr const char* kJournalName = "active.json";

// Whether `folder` may hold a journal (see mayExist): one that cannot even be
// looked at is then refused by reading it, rather than a new upgrade starting
// beside an unfinished one.
bool holdsJournal(const std::filesystem::path& folder);

// The folder whose journal the upgrade works with: the shared folder when an
// older upgrader left a journal there (refused when the upgrade folder holds
// one too), otherwise the upgrade folder.
std::filesystem::path journalFolder();

// An upgrade journal that passed every validity check, with its backup.
struct Journal {
  std::filesystem::path file;
  nlohmann::json record;
  std::string phase;
  // The revision the interrupted upgrade was installing.
  int to = 0;
  // "before.bin": the whole flash as it was before the upgrade.
  std::vector<std::uint8_t> backup;
};

// Reads and checks the journal `file` in its journal folder; sets
// process().port from it. Every refusal names what is wrong.
Journal readJournal(const std::filesystem::path& file);

// Rolls the keyboard back to `backup` while it sits open and identified in
// its bootloader: proves the unwritten region is still this keyboard's,
// writes the program region back, verifies, marks the journal "restored",
// restarts the keyboard, waits for its old revision and removes the journal.
void restore(std::span<const std::uint8_t> backup, const std::filesystem::path& journal);

}  // namespace velto::firmware
