/*
 * Turns a refused condition into a VeltoUpdate exception and writes progress lines that are
 * flushed at once.
 */
#include "firmware/transport/failure.h"

#include <cstdio>

namespace velto::firmware {

void require(bool condition, const char* message) {
  if (!condition) throw VeltoUpdate(message);
}

void note(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace velto::firmware
