#pragma once

#include <cstdint>
#include <set>
#include <string>

// The keyboard's side of the cable: input reports written to the gadget's
// keyboard function, the way the firmware sends a key matrix's state.
namespace velto::vm {

class Injector {
 public:
  explicit Injector(const std::string& hidg);  // throws std::runtime_error
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Keyboard-page usage down or up (modifiers 0xE0..0xE7 as their bits);
  // answers the CLOCK_MONOTONIC time just before the report was written, or
  // -1 when the write failed (the cable is out).
  std::int64_t key(std::uint8_t usage, bool down);
  // One consumer-page usage down, or none (0).
  std::int64_t consumer(std::uint16_t usage);
  // Forgets what is held, as a keyboard does when it loses power, and
  // opens the node again: the gadget's nodes are made anew on every plug.
  void replugged();

 private:
  std::int64_t send(const std::uint8_t* report, std::size_t length);
  std::string path_;
  int fd_ = -1;
  std::uint8_t modifiers_ = 0;
  std::set<std::uint8_t> keys_;
};

}  // namespace velto::vm
