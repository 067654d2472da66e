#pragma once

#include "service/json.h"

#include "service/active_profile.h"

namespace velto::service {

// The page's view of the focus and the profile it chose, as the `live` call
// answers it under "focus" (docs/settings-api.md).
Json focusReport(const FocusState& focus, const ActiveProfile& active);

}  // namespace velto::service
