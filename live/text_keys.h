#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_input.h"

namespace velto::live {

// The characters of a program's text; none when it is not well-formed
// UTF-8 (a truncated or overlong sequence, a surrogate, past U+10FFFF), so a
// broken text is never typed as something else.
std::optional<std::u32string> decodeUtf8(std::string_view text);

// The keys that type every character of `text` in the session's layout, in
// order; none as soon as one character is missing, so a text is typed
// either all as keys or all another way and its characters never come out
// of order.
std::optional<std::vector<platform::KeyStroke>> strokesFor(std::u32string_view text, platform::SessionKeymap& keymap);

}  // namespace velto::live
