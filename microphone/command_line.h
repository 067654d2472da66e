#pragma once

#include <span>
#include <string_view>

namespace velto::microphone {

enum class Mode { status, selfTest, meter, invalid };

// Exactly one argument, matched exactly; anything else is invalid.
Mode modeFor(std::span<const char* const> arguments);

// The printed name of an authorisation status value.
std::string_view authName(int status);

// Exit status of an invalid command line (EX_USAGE).
inline constexpr int kUsageStatus = 64;

}  // namespace velto::microphone
