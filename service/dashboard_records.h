#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The keyboard screen's records as the display kernel reads them
// (service/kernel/dashboard.h): a date-time stamp, a status word and a
// display step, each a short line of ASCII.
namespace velto::service {

// A local date and time; weekday 1 (Monday) to 7 (Sunday).
struct LocalTime {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, weekday = 1;
};

// "@TYYYYMMDDhhmmssWA": set by the host (clock source A).
std::string clockRecord(const LocalTime& time);

struct StatusFields {
  std::uint16_t controls = 0;  // bit 0 = the catalog's first control
  int brightness = 0xFF;       // 0-255
  int level = 0;               // microphone 0-15
  char mode = 'H';             // H home, S speech, G generating, K keys
  bool linked = false;         // the live runtime holds a keyboard
};

// "@SMMMMBBLXN"; fields out of range are clamped to what the record can say.
std::string statusRecord(const StatusFields& status);

// A keyboard program's progress as the runtime reports it, "NAME 3/7".
struct ProgramStep {
  std::string name;
  int step = 0;
  int total = 0;
};
std::optional<ProgramStep> parseProgramStep(std::string_view text);

// "@D1KAggss": screen 1, mode K (a program sends keys), A R while it runs and
// X once it is done, gg the program's number, ss its step; both 00-99, so a
// larger one shows as 99.
std::string stepRecord(int program, int step, bool running);

}  // namespace velto::service
