#pragma once

// What every harness may use.

#include <filesystem>
#include <string>

namespace velto::fuzz {

// Ends the run as a crash when an invariant fails.
void check(bool condition);

// A private scratch folder `name` for the run (under TMPDIR when it is set,
// else in /dev/shm when there is one), made on first use; the whole scratch
// area is removed at exit.
std::filesystem::path scratchFolder(const std::string& name);

}  // namespace velto::fuzz
