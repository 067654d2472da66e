#include <unistd.h>

#include <string>

#include "platform/process.h"

namespace velto::platform {

std::optional<std::string> executablePath(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096] = {};
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  // A path that fills the whole buffer may have been cut short.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace velto::platform
