#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"

// The bus folder's state file and its lock. Internal to the model.
namespace velto::sim {

// The names the state file and velto-sim use for the option enums
// ("no-reply", "bootloader", ...); parseName throws std::invalid_argument.
template <typename Enum>
Enum parseName(const std::string& text);
template <typename Enum>
std::string printName(Enum value);

}  // namespace velto::sim

namespace velto::sim::detail {

using Nanos = std::chrono::nanoseconds;

struct ArmedFault {
  Fault fault;
  int seen = 0;
  bool fired = false;
};

struct KeyboardState {
  KeyboardOptions options;
  bool plugged = true;
  Mode mode = Mode::application;  // the mode it shows while present
  Nanos presentFrom{0};           // re-enumerating until this uptime
  std::uint64_t session = 0;
  std::optional<Firmware> running;  // the program the application mode runs
  bool bootKeyPending = false;
  Nanos bootKeyAt{0};
  std::vector<ArmedFault> faults;
  std::map<std::string, std::uint64_t> counters;
};

struct State {
  std::uint64_t nextSession = 1;
  std::vector<KeyboardState> keyboards;
  std::vector<OtherDevice> others;
  ResourceCounters resources;
};

std::filesystem::path flashPath(const std::filesystem::path& dir, std::size_t keyboard);
std::filesystem::path keymapPath(const std::filesystem::path& dir, std::size_t keyboard);

// Exclusive flock on the folder's lock file for one operation.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

State loadState(const std::filesystem::path& dir);
// Atomic replacement: a temporary file in the folder, then rename.
void saveState(const std::filesystem::path& dir, const State& state);
void writeWhole(const std::filesystem::path& path, const Bytes& bytes);
Bytes readWhole(const std::filesystem::path& path);
Bytes readAt(const std::filesystem::path& path, std::size_t offset, std::size_t length);
void writeAt(const std::filesystem::path& path, std::size_t offset, const Bytes& bytes);

std::string modeName(Mode mode);

}  // namespace velto::sim::detail
