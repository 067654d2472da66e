/*
 * Compiles the generated keymap text with libxkbcommon and looks characters up in the result,
 * which checks both the syntax and the placing of the keys.
 */
#include "platform/linux/wayland_typer_keymap.h"

#include <gtest/gtest.h>

#include "platform/linux/xkb_handles.h"
#include "platform/linux/xkb_stroke_finder.h"

namespace velto::platform::linux_live {
namespace {

TEST(WaylandTyperKeymap, CompilesWithEachKeysymAloneOnItsKey) {
  // Mixes Han, ASCII, an emoji beyond the 16-bit range and an accented letter, without duplicates,
  // so position i belongs on code i + 1.
  const std::u32string text = U"\u4e2d\u6587ab\U0001f600\u00e9";
  std::vector<xkb_keysym_t> keysyms;
  for (char32_t c : text) keysyms.push_back(keysymForCharacter(c));
  XkbContextPtr context = newXkbContext();
  XkbKeymapPtr keymap(xkb_keymap_new_from_string(context.get(), typerKeymapText(keysyms).c_str(),
                                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  ASSERT_TRUE(keymap);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto stroke = findStroke(keymap.get(), text[i]);
    ASSERT_TRUE(stroke) << i;
    EXPECT_EQ(stroke->code, i + 1);
    EXPECT_TRUE(stroke->modifiers.empty());
  }
  // A character that was not asked for has no key.
  EXPECT_FALSE(findStroke(keymap.get(), U'c'));
}

TEST(WaylandTyperKeymap, HoldsNoMoreThanItsCapacity) {
  std::vector<xkb_keysym_t> keysyms;
  // Unicode keysyms are 0x1000000 plus the code point, so these 267 start at U+4E00.
  for (unsigned i = 0; i < typerKeymapCapacity + 20; ++i) keysyms.push_back(0x1004e00 + i);
  XkbContextPtr context = newXkbContext();
  XkbKeymapPtr keymap(xkb_keymap_new_from_string(context.get(), typerKeymapText(keysyms).c_str(),
                                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  ASSERT_TRUE(keymap);
  EXPECT_EQ(xkb_keymap_max_keycode(keymap.get()), 255u);
  // Index 246, U+4EF6, is the last one kept, and U+4EF7 is the first one dropped.
  EXPECT_TRUE(findStroke(keymap.get(), static_cast<char32_t>(0x4e00 + typerKeymapCapacity - 1)));
  EXPECT_FALSE(findStroke(keymap.get(), static_cast<char32_t>(0x4e00 + typerKeymapCapacity)));
}

}  // namespace
}  // namespace velto::platform::linux_live
