#pragma once

#include <string_view>

#include "service/json.h"

#include "live/runtime.h"

namespace velto::service {

// The help page's sections for what the live link can be refused, as the
// page links them (the page folder carries the help pages under help/).
inline constexpr std::string_view helpDenied = "/help/permissions.html#live-denied";      // EACCES on the keyboard
inline constexpr std::string_view helpBusy = "/help/permissions.html#live-busy";          // another program grabs it
inline constexpr std::string_view helpOutput = "/help/permissions.html#live-uinput";      // no /dev/uinput
inline constexpr std::string_view helpFirmware = "/help/permissions.html#live-firmware";  // the firmware tool has it

// The `live` call's answer (docs/settings-api.md): the runtime's last state
// (null before it reported one, or when it never runs) beside what the
// settings ask of it. `unavailable`, when not empty, says why the runtime
// never runs in this process.
Json liveReport(const live::LiveState* state, const live::LiveSettings& asked,
                          std::string_view unavailable);

}  // namespace velto::service
