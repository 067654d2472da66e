#pragma once

#include <xkbcommon/xkbcommon.h>

#include <functional>
#include <optional>

#include "platform/text_input.h"

namespace velto::platform::linux_live {

// The keysym a character is typed as: its Unicode keysym, except the line
// and tab controls, which are the Return and Tab keys. NoSymbol for what no
// key can type (other controls, surrogates, beyond U+10FFFF).
xkb_keysym_t keysymForCharacter(char32_t character);

// The keys that type `character` in the keymap's first layout, with no lock
// active: the lowest level that has its keysym (fewest modifiers), on the
// lowest keycode at that level, held with the modifier keys that reach that
// level. Keycodes for which `skip` answers true are not considered (keys
// borrowed for other characters), and so are keycodes above 255, which X
// cannot carry. Codes are Linux input codes (xkb - 8).
std::optional<KeyStroke> findStroke(xkb_keymap* keymap, char32_t character,
                                    const std::function<bool(xkb_keycode_t)>& skip = {});

}  // namespace velto::platform::linux_live
