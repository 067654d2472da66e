/*
 * Builds the text of an XKB keymap with one key per keysym, by collecting the keycode and symbol
 * lines in one pass and joining them into the four sections.
 */
#include "platform/linux/wayland_typer_keymap.h"

#include <algorithm>
#include <cstdio>


namespace velto::platform::linux_live {

std::string typerKeymapText(const std::vector<xkb_keysym_t>& keysyms) {
  const std::size_t count = std::min(keysyms.size(), typerKeymapCapacity);
  std::string keycodes;
  std::string symbols;
  char line[96];
  for (std::size_t i = 0; i < count; ++i) {
    // XKB keycodes are Linux key codes plus 8, and the first key gets Linux code 1. So index 0
    // becomes keycode 9, and index 246, the last that fits, becomes 255, the declared maximum.
    const unsigned keycode = static_cast<unsigned>(i) + 9;
    std::snprintf(line, sizeof line, "    <K%u> = %u;\n", keycode, keycode);
    keycodes += line;
    // Numeric keysyms: every keysym has one, names are not all known to
    // every compositor's libxkbcommon.
    std::snprintf(line, sizeof line, "    key <K%u> { [ 0x%x ] };\n", keycode, static_cast<unsigned>(keysyms[i]));
    symbols += line;
  }
  const std::string name = typerKeymapName;
  return "xkb_keymap {\n"
         "  xkb_keycodes \"" + name + "\" {\n    minimum = 8;\n    maximum = 255;\n" + keycodes + "  };\n"
         "  xkb_types \"" + name + "\" {\n"
         "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
         "  };\n"
         "  xkb_compatibility \"" + name + "\" {\n  };\n"
         "  xkb_symbols \"" + name + "\" {\n" + symbols + "  };\n"
         "};\n";
}

}  // namespace velto::platform::linux_live
