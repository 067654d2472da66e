#include "platform/linux/xkb_stroke_finder.h"

#include <linux/input-event-codes.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/linux/xkb_handles.h"

namespace velto::platform::linux_live {
namespace {

// X keycodes are evdev codes shifted by 8, in both the X server's keymaps
// and the ones Wayland compositors send.
constexpr xkb_keycode_t evdevOffset = 8;

// The keys a stroke may hold as modifiers, in order of preference. Only keys
// every keyboard has: a keymap may also put Level 3 on keycodes no device
// sends (the X server's <LVL3>), which a uinput device could not press.
constexpr std::array<std::uint16_t, 8> modifierKeys{KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_LEFTCTRL,
                                                    KEY_RIGHTCTRL, KEY_LEFTALT,   KEY_LEFTMETA, KEY_RIGHTMETA};

struct ModifierKey {
  std::uint16_t code;
  xkb_mod_mask_t mask;  // what holding it alone sets
};

std::vector<ModifierKey> modifiersOf(xkb_keymap* keymap) {
  std::vector<ModifierKey> found;
  for (std::uint16_t code : modifierKeys) {
    XkbStatePtr state(xkb_state_new(keymap));
    if (!state) break;
    xkb_state_update_key(state.get(), code + evdevOffset, XKB_KEY_DOWN);
    xkb_mod_mask_t mask = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
    if (mask != 0) found.push_back({code, mask});
  }
  return found;
}

// Modifier keys whose masks add up to exactly `wanted`, or none.
std::optional<std::vector<std::uint16_t>> keysFor(xkb_mod_mask_t wanted, const std::vector<ModifierKey>& keys) {
  std::vector<std::uint16_t> chosen;
  xkb_mod_mask_t missing = wanted;
  for (const ModifierKey& key : keys) {
    if ((key.mask & ~wanted) != 0 || (key.mask & missing) == 0) continue;
    chosen.push_back(key.code);
    missing &= ~key.mask;
  }
  if (missing != 0) return std::nullopt;
  return chosen;
}

// Whether holding `modifiers` really puts `keycode` at `level` of the first
// layout: the level's masks come from the key type, and a modifier key can
// also switch layouts or lock something.
bool reaches(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_level_index_t level,
             const std::vector<std::uint16_t>& modifiers) {
  XkbStatePtr state(xkb_state_new(keymap));
  if (!state) return false;
  for (std::uint16_t code : modifiers) xkb_state_update_key(state.get(), code + evdevOffset, XKB_KEY_DOWN);
  return xkb_state_key_get_layout(state.get(), keycode) == 0 &&
         xkb_state_key_get_level(state.get(), keycode, 0) == level;
}

}  // namespace

xkb_keysym_t keysymForCharacter(char32_t character) {
  if (character == U'\n' || character == U'\r') return XKB_KEY_Return;
  if (character == U'\t') return XKB_KEY_Tab;
  if (character < 0x20 || (character >= 0x7f && character < 0xa0)) return XKB_KEY_NoSymbol;
  if ((character >= 0xd800 && character <= 0xdfff) || character > 0x10ffff) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(character));
}

std::optional<KeyStroke> findStroke(xkb_keymap* keymap, char32_t character,
                                    const std::function<bool(xkb_keycode_t)>& skip) {
  if (keymap == nullptr) return std::nullopt;
  xkb_keysym_t wanted = keysymForCharacter(character);
  if (wanted == XKB_KEY_NoSymbol) return std::nullopt;
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  std::vector<ModifierKey> modifiers;
  bool modifiersRead = false;

  xkb_level_index_t mostLevels = 0;
  for (xkb_keycode_t kc = first; kc <= last && kc != 0; ++kc)
    if (xkb_keymap_num_layouts_for_key(keymap, kc) > 0)
      mostLevels = std::max(mostLevels, xkb_keymap_num_levels_for_key(keymap, kc, 0));

  for (xkb_level_index_t level = 0; level < mostLevels; ++level) {
    for (xkb_keycode_t kc = std::max(first, evdevOffset + 1); kc <= last && kc != 0; ++kc) {
      // Beyond 255 are keys X cannot carry (KEY_EURO and the like): a layout
      // that has a character only there lacks it for an X client.
      if (kc > 255) break;
      if (xkb_keymap_num_layouts_for_key(keymap, kc) == 0 || level >= xkb_keymap_num_levels_for_key(keymap, kc, 0))
        continue;
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, kc, 0, level, &syms) != 1 || syms[0] != wanted) continue;
      if (skip && skip(kc)) continue;
      std::array<xkb_mod_mask_t, 16> masks{};
      std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, kc, 0, level, masks.data(), masks.size());
      if (!modifiersRead) {
        modifiers = modifiersOf(keymap);
        modifiersRead = true;
      }
      for (std::size_t i = 0; i < count; ++i) {
        auto held = keysFor(masks[i], modifiers);
        if (!held || !reaches(keymap, kc, level, *held)) continue;
        return KeyStroke{*held, static_cast<std::uint16_t>(kc - evdevOffset)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace velto::platform::linux_live
