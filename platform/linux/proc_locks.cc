/*
 * Turns the text of the lock table into records of held exclusive flocks. exclusiveFlocks() cuts
 * the text into lines and each line into fields, filters on kind and mode, and only then parses
 * the numbers; a line failing any step is dropped without affecting the rest.
 */
#include "platform/linux/proc_locks.h"

#include <charconv>
#include <string>

namespace velto::platform::linux_live {
namespace {

// Runs of blanks count as one separator. The views point into the caller's text and are valid only
// as long as it is.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The whole text must be a number that fits T: "77x", an empty field or an overflow fails.
template <typename T>
bool number(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "fe:00:10953092": major and minor in hex, the inode in decimal.
bool deviceInode(std::string_view text, HeldFlock& lock) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  return number(text.substr(0, first), lock.major, 16) &&
         number(text.substr(first + 1, second - first - 1), lock.minor, 16) &&
         number(text.substr(second + 1), lock.inode);
}

}  // namespace

std::vector<HeldFlock> exclusiveFlocks(std::string_view table) {
  std::vector<HeldFlock> held;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // "1: FLOCK  ADVISORY  WRITE 14862 fe:00:10953092 0 EOF"
    const std::vector<std::string_view> f = fields(line);
    // The size check comes first because it guards the indexing up to f[5].
    if (f.size() < 6 || f[1] == "->") continue;
    if (f[1] != "FLOCK" || f[3] != "WRITE") continue;
    HeldFlock lock;
    // A failed parse may leave lock half filled, so it is dropped here.
    if (!number(f[4], lock.pid) || !deviceInode(f[5], lock)) continue;
    held.push_back(lock);
  }
  return held;
}

}  // namespace velto::platform::linux_live
