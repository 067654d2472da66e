#pragma once

// What the harnesses that talk to a keyboard share: a simulated keyboard on
// virtual time reached through the stand-in libusb and hidapi, the requests
// the library sent, and the fuzzer's input read as a reply script.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "firmware/testing/wire_recorder.h"
#include "fuzz/support.h"
#include "platform/testing/virtual_clock.h"
#include "sim/bus.h"

namespace velto::fuzz {

// The fuzzer's input, consumed from the front; reads past its end give 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  std::vector<std::uint8_t> take(std::size_t count);
  std::string rest();

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The rest of the input as a reply script. Each entry starts with a tag:
//   tag & 3 == 0   the model's own reply
//   tag & 3 == 1   silence
//   tag & 3 == 2   one reply, tag & 3 == 3 two replies; each is a length
//                  (the next byte, plus 256 times bits 2-3 of the tag; at
//                  most `longest`) followed by that many bytes
std::vector<sim::ScriptedReply> replyScript(Input& input, std::size_t longest);

// What the library sends, as the firmware tests record it.
using firmware::testing::Sent;
inline std::vector<Sent>& sent() { return firmware::testing::wire(); }

// The virtual clock the model and the library share.
platform::testing::VirtualClock& clock();

// A bus with one keyboard, created once and kept for the whole run in the
// process's memory (sim::keepInMemory), under the name of a scratch folder.
// use() points the stand-ins at it and gives the library a fresh process.
class SimulatedKeyboard {
 public:
  explicit SimulatedKeyboard(const sim::KeyboardOptions& options);
  ~SimulatedKeyboard();
  SimulatedKeyboard(const SimulatedKeyboard&) = delete;
  SimulatedKeyboard& operator=(const SimulatedKeyboard&) = delete;

  sim::Bus& bus() { return *bus_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Sets VELTO_SIM_DIR, resets the tool's process values and the sent list.
  void use();
  // The bus made again from its options: flash, keymap, mode and counters.
  void recreate();

 private:
  sim::KeyboardOptions options_;
  std::filesystem::path dir_;
  std::optional<sim::Bus> bus_;
};

}  // namespace velto::fuzz
