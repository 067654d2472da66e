/*
 * Formats host state as fixed-width ASCII records for the display and reads a program's progress
 * text back into numbers. The three record builders share digits, and statusRecord adds hexDigit
 * for its hex fields. Out-of-range values are mostly clamped so a record keeps its length, while
 * parseProgramStep refuses bad input through number.
 */
#include "service/dashboard_records.h"

#include <algorithm>
#include <charconv>

namespace velto::service {
namespace {

// Keeps only the lowest `count` digits: 7 in two places gives "07", but 120 gives "20". Callers
// clamp first where that matters; negatives become zeros.
std::string digits(int value, int count) {
  value = std::max(0, value);
  std::string text(static_cast<std::size_t>(count), '0');
  for (int i = count - 1; i >= 0; --i, value /= 10) text[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  return text;
}

// The mask lets callers shift without masking: 0x74 >> 4 gives '7', and 0x74 itself gives '4'.
char hexDigit(int value) { return "0123456789ABCDEF"[value & 0xF]; }

bool isMode(char mode) { return mode == 'H' || mode == 'S' || mode == 'G' || mode == 'K'; }

std::optional<int> number(std::string_view text) {
  int value = 0;
  // Six characters at most keeps the value well inside an int.
  if (text.empty() || text.size() > 6) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::string clockRecord(const LocalTime& t) {
  return "@T" + digits(t.year, 4) + digits(t.month, 2) + digits(t.day, 2) + digits(t.hour, 2) + digits(t.minute, 2) +
         digits(t.second, 2) + digits(std::clamp(t.weekday, 1, 7), 1) + "A";
}

std::string statusRecord(const StatusFields& status) {
  const int brightness = std::clamp(status.brightness, 0, 0xFF);
  const int level = std::clamp(status.level, 0, 15);
  std::string record = "@S";
  for (int shift = 12; shift >= 0; shift -= 4) record += hexDigit(status.controls >> shift);
  record += hexDigit(brightness >> 4);
  record += hexDigit(brightness);
  record += hexDigit(level);
  record += isMode(status.mode) ? status.mode : 'H';
  record += status.linked ? '1' : '0';
  return record;
}

std::optional<ProgramStep> parseProgramStep(std::string_view text) {
  // Splits at the last space, so a name may hold spaces: "My keys 3/7" gives "My keys", 3 and 7.
  auto space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto counts = text.substr(space + 1);
  auto slash = counts.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto step = number(counts.substr(0, slash));
  auto total = number(counts.substr(slash + 1));
  // Steps count from 1, so "0/7" and "8/7" are refused, and a total of 0 can't pass either.
  if (!step || !total || *step < 1 || *step > *total) return std::nullopt;
  return ProgramStep{std::string(text.substr(0, space)), *step, *total};
}

std::string stepRecord(int program, int step, bool running) {
  // Without the clamp, digits would turn program 120 into "20" rather than "99".
  return std::string("@D1K") + (running ? 'R' : 'X') + digits(std::clamp(program, 0, 99), 2) +
         digits(std::clamp(step, 0, 99), 2);
}

}  // namespace velto::service
