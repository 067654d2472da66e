#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::service {

// A fresh secret for one run of the service: 32 bytes from the kernel's
// random source as 64 lowercase hexadecimal characters. Nothing when the
// random source cannot be read; the service then refuses to start rather
// than serve with a guessable token.
std::optional<std::string> randomToken();

// Compares two secrets in time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace velto::service
