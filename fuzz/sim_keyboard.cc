/*
 * Turns fuzzer bytes into scripted replies and runs a simulated keyboard on one shared virtual
 * clock. Input keeps a single read position, so replyScript starts where the harness stopped
 * reading and consumes the rest. Harnesses call use() before each run, because the process values
 * and sent list are global and would carry over.
 */
#include "fuzz/sim_keyboard.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "firmware/transport/process.h"

namespace velto::fuzz {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Input::take(std::size_t count) {
  // Short input gives fewer bytes, not padding: with size_ 10 and at_ 8, take(5) returns 2.
  count = std::min(count, size_ - std::min(at_, size_));
  std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + count);
  at_ += count;
  return bytes;
}

std::string Input::rest() {
  std::vector<std::uint8_t> bytes = take(size_);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<sim::ScriptedReply> replyScript(Input& input, std::size_t longest) {
  std::vector<sim::ScriptedReply> script;
  while (!input.empty()) {
    const std::uint8_t tag = input.byte();
    sim::ScriptedReply entry;
    switch (tag & 3) {
      case 0: entry.own = true; break;
      case 1: break;
      default:
        for (int i = (tag & 3) == 2 ? 1 : 2; i > 0; --i) {
          // Tag 0x06 then byte 0x10 asks for 16 + 256 = 272 bytes; if longest is 80, 80 are taken
          // and what follows is read as the next entry.
          std::size_t length = input.byte() + 256u * ((tag >> 2) & 3);
          entry.replies.push_back(input.take(std::min(length, longest)));
        }
    }
    script.push_back(std::move(entry));
  }
  return script;
}

platform::testing::VirtualClock& clock() {
  // Never deleted, so it outlives static keyboards at exit.
  static platform::testing::VirtualClock* virtualClock = [] {
    auto* made = new platform::testing::VirtualClock;
    sim::useClock(*made);
    return made;
  }();
  return *virtualClock;
}

SimulatedKeyboard::SimulatedKeyboard(const sim::KeyboardOptions& options) : options_(options) {
  static int made = 0;
  dir_ = scratchFolder("bus-" + std::to_string(made++));
  // A bus in files locks and rereads them on every exchange, which costs
  // most of an execution.
  sim::keepInMemory(dir_);
  clock();
  recreate();
}

SimulatedKeyboard::~SimulatedKeyboard() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void SimulatedKeyboard::use() {
  ::setenv("VELTO_SIM_DIR", dir_.c_str(), 1);
  firmware::process() = firmware::Process{};
  // Must follow the reset, which replaces the clock too.
  firmware::process().clock = &clock();
  sent().clear();
}

void SimulatedKeyboard::recreate() { bus_.emplace(sim::Bus::create(dir_, {options_})); }

}  // namespace velto::fuzz
