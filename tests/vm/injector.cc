/*
 * Turns key presses into HID input reports and writes them to one gadget node. Each keyboard
 * report carries the whole state, not a change, so the held modifiers and keys are kept between
 * calls and sent again every time.
 */
#include "tests/vm/injector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/vm/output_reader.h"

namespace velto::vm {

Injector::Injector(const std::string& hidg) : path_(hidg) {
  fd_ = open(hidg.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(hidg + ": " + std::strerror(errno));
}

Injector::~Injector() { close(fd_); }

std::int64_t Injector::send(const std::uint8_t* report, std::size_t length) {
  std::int64_t at = monotonicNs();
  return write(fd_, report, length) == static_cast<ssize_t>(length) ? at : -1;
}

std::int64_t Injector::key(std::uint8_t usage, bool down) {
  if (usage >= 0xE0 && usage <= 0xE7) {
    // Usage 0xE0 is bit 0x01 and 0xE7 is 0x80; 0xE1 shifts by one and so sets or clears 0x02.
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (usage - 0xE0));
    modifiers_ = down ? modifiers_ | bit : modifiers_ & ~bit;
  } else if (down) {
    keys_.insert(usage);
  } else {
    keys_.erase(usage);
  }
  std::uint8_t report[9] = {0x01, modifiers_};
  // Byte 2 stays zero and keys fill bytes 3 to 8, so six fit, lowest usages first.
  std::size_t slot = 3;
  for (std::uint8_t k : keys_) {
    if (slot == sizeof report) break;
    report[slot++] = k;
  }
  return send(report, sizeof report);
}

std::int64_t Injector::consumer(std::uint16_t usage) {
  std::uint8_t report[3] = {0x02, static_cast<std::uint8_t>(usage), static_cast<std::uint8_t>(usage >> 8)};
  return send(report, sizeof report);
}

void Injector::replugged() {
  modifiers_ = 0;
  keys_.clear();
  close(fd_);
  fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
}

}  // namespace velto::vm
