#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/state.h"

// Bus folders kept in the memory of one process (sim::keepInMemory): what
// the files of a folder on disk hold, without the files. Internal to the
// model.
namespace velto::sim::detail {

struct MemoryFolder {
  // Held for one operation, as the flock is for a folder on disk.
  std::mutex mutex;
  std::optional<State> state;
  std::vector<std::uint64_t> counters;
  // The flash and keymap files, by file name.
  std::map<std::string, Bytes> files;
};

// The memory folder `dir` names, or nullptr for a folder on disk.
MemoryFolder* memoryFolder(const std::filesystem::path& dir);

// The memory folder holding `file`, or nullptr; `name` is its file name.
MemoryFolder* memoryFolderOf(const std::filesystem::path& file, std::string& name);

}  // namespace velto::sim::detail
