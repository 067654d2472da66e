#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velto::platform::linux_live {

// Names the keycodes section of the keymaps the Wayland typer uploads, so
// the session's keymap can tell them from the user's layout: while the
// typer's keyboard was the last one used, the compositor hands its keymap
// to every client.
inline constexpr const char* typerKeymapName = "velto-typer";

// How many keysyms one typer keymap holds: one on each X-sized keycode
// (9..255), so clients that still squeeze keycodes into a byte get them too.
inline constexpr std::size_t typerKeymapCapacity = 247;

// The text of a keymap with keysyms[i] alone on Linux key code i + 1, no
// modifiers, its keycodes section named typerKeymapName. At most
// typerKeymapCapacity keysyms are used.
std::string typerKeymapText(const std::vector<xkb_keysym_t>& keysyms);

}  // namespace velto::platform::linux_live
