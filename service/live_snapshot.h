#pragma once

#include <memory>
#include <string>

#include "service/json.h"

#include "live/runtime.h"

namespace velto::service {

// What the live runtime applies, taken from a configuration the settings
// schema accepted: the live link's switch, the pinned profile and its
// bindings (the chords without their "key:"), and the enabled keyboard
// program's actions. A member the configuration lacks counts as its default.
std::shared_ptr<const live::LiveSettings> liveSettingsFrom(const Json& config);
// The same with `profile` in force instead of the pinned one (the profile
// the application in front chose).
std::shared_ptr<const live::LiveSettings> liveSettingsFrom(const Json& config, const std::string& profile);

}  // namespace velto::service
