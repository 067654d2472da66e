#pragma once

#include <string_view>

namespace velto::capture {

// Whether `text` is a chord the shortcut recorder can produce: the modifier
// prefixes of each family in chord order (the family name, a lone right-side
// name, or both side names), an optional "Fn", then one key or media name;
// or a modifier-only gesture, whose last part is the side-specific name of
// the modifier that completed it; or "Fn" alone. Anything a stored binding
// or an imported program names as a chord must pass this check, so no text
// the recorder could never deliver is ever kept.
bool isChordText(std::string_view text);

}  // namespace velto::capture
