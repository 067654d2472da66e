#pragma once

// What the journal harnesses share: a private data folder for the firmware
// tool, a backup in it, and the input read as journal text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::fuzz {

// A fixed backup id, the name of the folder the seeds' journals point at.
inline constexpr const char* kBackupId = "6F1C2A4E-0B7D-4C59-9E3A-2D5B8C1F7A90";

// Points XDG_DATA_HOME at a private folder (made once) and returns it.
std::filesystem::path dataFolder();

// Writes `backup` as `folder`/kBackupId/before.bin.
void placeBackup(const std::filesystem::path& folder, const std::vector<std::uint8_t>& backup);

// `text` with every "@before@" replaced by `digest`: a seed cannot spell the
// SHA-256 of a backup made at build time, and the fuzzer could never guess it.
std::string withDigest(std::string text, const std::string& digest);

// Writes `text` to `file` as it is.
void writeText(const std::filesystem::path& file, const std::string& text);

}  // namespace velto::fuzz
