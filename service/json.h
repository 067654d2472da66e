#pragma once

#include <nlohmann/json.hpp>

namespace velto::service {

// Every document the service keeps or answers with keeps its members in the
// order they came: a program the user imported comes back as they wrote it,
// and the settings file reads the same after every save. Comparing two of
// these compares their order too, so the service never compares whole
// documents; only tests do, where the order must match as well.
// Adding a member looks through the object's members first; parseDocument
// bounds how many one object may have, so that stays cheap.
using Json = nlohmann::ordered_json;

}  // namespace velto::service
