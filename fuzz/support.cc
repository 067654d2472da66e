#include "fuzz/support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

namespace velto::fuzz {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

fs::path scratchFolder(const std::string& name) {
  static const fs::path base = [] {
    std::error_code error;
    // TMPDIR when it is set (scripts/fuzz.sh gives each run its own, since
    // fork mode ends its workers without running exit handlers), else the
    // memory file system.
    const bool shm = std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0;
    fs::path parent = shm ? fs::path("/dev/shm") : fs::temp_directory_path(error);
    std::string pattern = (parent / "velto-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    static const fs::path made = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    return made;
  }();
  fs::path folder = base / name;
  fs::create_directories(folder);
  return folder;
}

}  // namespace velto::fuzz
