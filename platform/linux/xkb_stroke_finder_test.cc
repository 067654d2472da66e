/*
 * Checks findStroke on keymaps compiled from named layouts, with no display server: which key and
 * modifiers it gives, when it gives none, and what skipped keycodes change. The layouts come from
 * the XKB data installed on the machine.
 */
#include "platform/linux/xkb_stroke_finder.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "platform/linux/xkb_handles.h"

namespace velto::platform::linux_live {
namespace {

XkbKeymapPtr layout(xkb_context* context, const char* name) {
  xkb_rule_names names{"evdev", "pc105", name, "", ""};
  return XkbKeymapPtr(xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

struct Case {
  const char* layout;
  char32_t character;
  std::vector<std::uint16_t> modifiers;
  std::uint16_t code;
};

TEST(XkbStrokeFinder, FindsTheKeyAndTheModifiersOfItsLevel) {
  XkbContextPtr context = newXkbContext();
  // Levels are tried from 0 up: 'A' in us is on no key's level 0, so it is found on level 1 of
  // KEY_A. Shift reaches that level, and the left Shift comes first in the finder's list.
  const std::vector<Case> cases{
      {"us", U'a', {}, KEY_A},
      {"us", U'A', {KEY_LEFTSHIFT}, KEY_A},
      {"us", U'@', {KEY_LEFTSHIFT}, KEY_2},
      {"us", U'\n', {}, KEY_ENTER},
      {"us", U' ', {}, KEY_SPACE},
      {"de", U'z', {}, KEY_Y},
      {"de", U'@', {KEY_RIGHTALT}, KEY_Q},        // level 3 only
      {"de", U'\u20ac', {KEY_RIGHTALT}, KEY_E},   // the euro sign, level 3 only
      {"fr", U'1', {KEY_LEFTSHIFT}, KEY_1},       // digits are shifted on AZERTY
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " U+" + std::to_string(static_cast<unsigned>(c.character)));
    XkbKeymapPtr keymap = layout(context.get(), c.layout);
    ASSERT_TRUE(keymap);
    auto stroke = findStroke(keymap.get(), c.character);
    ASSERT_TRUE(stroke);
    EXPECT_EQ(stroke->code, c.code);
    EXPECT_EQ(stroke->modifiers, c.modifiers);
  }
}

TEST(XkbStrokeFinder, AnswersNoneForWhatTheLayoutLacksOrNoKeyTypes) {
  XkbContextPtr context = newXkbContext();
  XkbKeymapPtr us = layout(context.get(), "us");
  ASSERT_TRUE(us);
  // The first three are on no key of the us layout; the controls, the surrogate and the value past
  // U+10FFFF become NoSymbol before any key is searched.
  for (char32_t c : {U'\u4e2d', U'\u20ac', U'\u00e9', char32_t{0}, char32_t{7}, char32_t{0xd800}, char32_t{0x110000}})
    EXPECT_FALSE(findStroke(us.get(), c)) << static_cast<unsigned>(c);
  EXPECT_FALSE(findStroke(nullptr, U'a'));
}

TEST(XkbStrokeFinder, LeavesOutKeycodesTheCallerSkips) {
  XkbContextPtr context = newXkbContext();
  XkbKeymapPtr us = layout(context.get(), "us");
  ASSERT_TRUE(us);
  // '<' is on the comma key with Shift and alone on the 102nd key of pc105.
  auto less = findStroke(us.get(), U'<');
  // A lower level beats a lower keycode: the 102nd key has '<' on level 0, the comma key only on
  // level 1.
  ASSERT_TRUE(less);
  EXPECT_EQ(less->code, KEY_102ND);
  // The skip function is given xkb keycodes, hence the 8 added to the input code.
  auto shifted = findStroke(us.get(), U'<', [](xkb_keycode_t kc) { return kc == KEY_102ND + 8; });
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->code, KEY_COMMA);
  EXPECT_EQ(shifted->modifiers, std::vector<std::uint16_t>{KEY_LEFTSHIFT});
}

}  // namespace
}  // namespace velto::platform::linux_live
