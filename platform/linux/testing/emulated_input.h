#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

namespace velto::platform::testing {

// A private folder laid out like sysfs's input class and /dev/input, with
// one FIFO per device node: the code under test lists, opens and reads it
// exactly as it would a real evdev node, and the test writes the kernel's
// input_event records into it.
class EmulatedInput {
 public:
  EmulatedInput();
  ~EmulatedInput();
  EmulatedInput(const EmulatedInput&) = delete;
  EmulatedInput& operator=(const EmulatedInput&) = delete;

  std::filesystem::path sysClassInput() const { return root_ / "sys"; }
  std::filesystem::path devInput() const { return root_ / "dev"; }

  // Adds device eventN able to report the given key codes.
  void addDevice(std::uint32_t number, std::uint16_t vendor, std::uint16_t product,
                 const std::vector<std::uint16_t>& keys);
  // Makes the node unreadable for anyone without the override capability.
  void denyReading(std::uint32_t number);
  // Writes one key event followed by a report, as the kernel does.
  void key(std::uint32_t number, std::uint16_t code, std::int32_t value);
  // Writes a raw event record.
  void event(std::uint32_t number, std::uint16_t type, std::uint16_t code, std::int32_t value);
  // Ends the stream, as when the device is unplugged.
  void unplug(std::uint32_t number);

 private:
  std::filesystem::path root_;
  std::map<std::uint32_t, int> writers_;
};

// Runs the default GLib main context until done() holds or the limit
// passes; returns done().
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the default GLib main context until no source is ready any more;
// false when some source stays ready past the limit.
bool runMainLoopUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velto::platform::testing
