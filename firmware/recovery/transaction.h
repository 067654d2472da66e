#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::firmware {

// The recovery journal's name in the recovery root.
inline constexpr const char* kRecoveryJournalName = "active.json";
// The journal copy in the backup folder, the record of the outcome.
inline constexpr const char* kReceiptName = "receipt.json";
inline constexpr const char* kBackupName = "before.bin";

// The recovery task: makes the keyboard a factory keyboard from the approved
// factory `source`, or (none) picks up the interrupted recovery recorded in
// the recovery root. Runs to its end on the calling (worker) thread, releases
// the bootloader and libusb, and returns the text of the failure that ended
// it, or none on success.
std::optional<std::string> recoveryTask(const std::optional<std::filesystem::path>& source);

// Sets the journal's phase and stores it, first as the receipt in the backup
// folder and then as the recovery root's journal, so an interruption between
// the two leaves the receipt one phase ahead.
void phase(nlohmann::json& journal, const std::string& value);

// The revision (35 or 36) of the flash backed up before the recovery, after
// proving that `backup` is the image the journal names.
int recoveryOrigin(const nlohmann::json& journal,
                   const std::optional<std::vector<std::uint8_t>>& backup);

// Writes the backup back below its revision's boundary while the bootloader is
// open and identified, after proving the region above is still this
// keyboard's; verifies, restarts and waits for the pre-recovery revision.
void rollbackFactory(const std::vector<std::uint8_t>& backup, nlohmann::json& journal);

// The keymap step and the end of a successful recovery.
void doneKeys(nlohmann::json& journal);

// The exclusive end of the pages a recovery from `revision` (35 or 36) writes.
std::size_t recoveryBoundary(int revision);

}  // namespace velto::firmware
