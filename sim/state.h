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

// A matrix position held down, with the usage its press sent (none for a
// key whose keycode sends nothing).
struct HeldKey {
  int row = 0, column = 0;
  std::optional<keys::HidUsage> usage;
};

struct KeyboardState {
  KeyboardOptions options;
  std::vector<HeldKey> held;
  bool plugged = true;
  Mode mode = Mode::application;  // the mode it shows while present
  Nanos presentFrom{0};           // re-enumerating until this uptime
  std::uint64_t session = 0;
  std::optional<Firmware> running;  // the program the application mode runs
  bool bootKeyPending = false;
  Nanos bootKeyAt{0};
  std::vector<ArmedFault> faults;
  // The "scripted" count when the reply script was set: the entry a request
  // spends is the count since then.
  std::uint64_t scriptStart = 0;
};

// How many key reports the state keeps: far more than a test bed that looks
// every few milliseconds can fall behind by.
inline constexpr std::size_t kKeptReports = 512;

struct State {
  std::uint64_t nextSession = 1;
  std::uint64_t lastReport = 0;   // sequence of the latest key report
  std::vector<KeyReport> reports;  // the latest ones, oldest first
  std::vector<KeyboardState> keyboards;
  std::vector<OtherDevice> others;
};

std::filesystem::path flashPath(const std::filesystem::path& dir, std::size_t keyboard);
std::filesystem::path keymapPath(const std::filesystem::path& dir, std::size_t keyboard);
std::filesystem::path encodersPath(const std::filesystem::path& dir, std::size_t keyboard);

// Counters live apart from the state, in "counters.bin": one 64-bit slot
// each, changed in place with one pwrite, so counting a transfer never
// rewrites the state. Slot 0 is the state's generation, bumped before every
// replacement of "state.json", which lets a process reuse the state it parsed
// last while the generation is unchanged.
inline constexpr std::size_t kResourceSlots = 16;
inline constexpr std::size_t kKeyboardSlots = 32;
std::size_t resourceSlot(std::uint64_t ResourceCounters::*counter);
std::size_t keyboardSlot(std::size_t keyboard, const std::string& name);

// One locked operation on a bus folder: an in-process mutex plus an
// exclusive flock on "lock", held for the object's lifetime.
class Folder {
 public:
  explicit Folder(const std::filesystem::path& dir);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A new folder: state and zeroed counters for `keyboards` keyboards.
  void initialise(const State& state);
  State load();
  // Atomic replacement: a temporary file in the folder, then rename.
  void save(const State& state);
  std::uint64_t counter(std::size_t slot);
  void add(std::size_t slot);

  struct Handle;

 private:
  Handle* handle_;
};
void writeWhole(const std::filesystem::path& path, const Bytes& bytes);
Bytes readWhole(const std::filesystem::path& path);
Bytes readAt(const std::filesystem::path& path, std::size_t offset, std::size_t length);
void writeAt(const std::filesystem::path& path, std::size_t offset, const Bytes& bytes);

std::string modeName(Mode mode);

}  // namespace velto::sim::detail
