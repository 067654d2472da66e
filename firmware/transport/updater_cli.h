#pragma once

#include <filesystem>

// The upgrade command line: "--check-package", "--status" or "--update".
// Returns the exit status: 0 on success (also when there is nothing to do),
// 1 on any refusal, whose message goes to standard error.
extern "C" int updater_cli_main(int argc, char** argv);

namespace velto::firmware {

// updater_cli_main with the package file given instead of taken from beside
// the running executable.
int updaterCli(int argc, char** argv, const std::filesystem::path& package);

// "Velto-firmware.bin" in the folder of the running executable.
std::filesystem::path packageBesideExecutable();

// Shows `text`, then asks for `word` on the terminal; returns only when the
// user typed it (surrounding white space and letter case do not matter).
void confirm(const char* word, const char* text);

}  // namespace velto::firmware
