#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  std::map<std::string, Bytes, std::less<>> files;

  // The file of that name, or nullptr.
  Bytes* file(std::string_view name);
};

// The names of a keyboard's flash and keymap files, as flashPath and
// keymapPath give them, without an allocation.
struct FileName {
  char text[48];
  std::string_view view() const { return text; }
};
FileName flashName(std::size_t keyboard);
FileName keymapName(std::size_t keyboard);

// The memory folder `dir` names, or nullptr for a folder on disk.
MemoryFolder* memoryFolder(const std::filesystem::path& dir);

// The memory folder holding `file`, or nullptr; `name` is its file name.
MemoryFolder* memoryFolderOf(const std::filesystem::path& file, std::string& name);

}  // namespace velto::sim::detail
