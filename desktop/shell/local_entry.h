#pragma once

#include <optional>
#include <string_view>

#include "desktop/shell/url.h"

namespace velto::shell {

// The settings page address the service announces, accepted only in the one
// form the service writes: http://127.0.0.1:PORT/#token=TOKEN with PORT 1 to
// 65535, the path "/", no user or password, and at least seven characters of
// token. A query is allowed and not looked at.
std::optional<Url> isLocalEntry(std::string_view text);

}  // namespace velto::shell
