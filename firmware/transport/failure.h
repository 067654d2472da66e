#pragma once

#include <stdexcept>
#include <string_view>

namespace velto::firmware {

// The firmware tool's one failure. Every refused condition raises it with a
// fixed Chinese message as its reason (what()); each entry point catches it
// once at its top level and reports the message.
class VeltoUpdate : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises VeltoUpdate with `message` when `condition` is false.
void require(bool condition, const char* message);

// Writes one line of progress to standard output and flushes it, so a reader
// on a pipe sees each step as it happens.
void note(std::string_view text);

}  // namespace velto::firmware
