#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "live/runtime.h"

namespace velto::service {

// What the live runtime applies, taken from a configuration the settings
// schema accepted: the live link's switch, the pinned profile and its
// bindings (the chords without their "key:"), and the enabled keyboard
// program's actions. A member the configuration lacks counts as its default.
std::shared_ptr<const live::LiveSettings> liveSettingsFrom(const nlohmann::json& config);

}  // namespace velto::service
