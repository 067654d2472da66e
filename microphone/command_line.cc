/*
 * Maps the helper's arguments to a mode and an authorisation number to the word printed for it,
 * both without state and both with a fallback for input they do not recognise.
 */
#include "microphone/command_line.h"

#include "platform/audio.h"

namespace velto::microphone {

Mode modeFor(std::span<const char* const> arguments) {
  // Checked first, since a string_view cannot be built from null.
  if (arguments.size() != 1 || arguments[0] == nullptr) return Mode::invalid;
  std::string_view argument = arguments[0];
  if (argument == "--status") return Mode::status;
  if (argument == "--self-test") return Mode::selfTest;
  if (argument == "--meter") return Mode::meter;
  return Mode::invalid;
}

std::string_view authName(int status) {
  switch (status) {
    case platform::authorization::notDetermined:
      return "NOT_DETERMINED";
    case platform::authorization::denied:
      return "DENIED";
    case platform::authorization::authorized:
      return "AUTHORIZED";
    default:
      return "RESTRICTED";
  }
}

}  // namespace velto::microphone
