#include "platform/linux/x11_keymap_source.h"

// xcb's XKB header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "platform/linux/testing/x_text_bed.h"
#include "platform/linux/xkb_session_keymap.h"

namespace velto::platform::linux_live {
namespace {

using std::chrono::milliseconds;

XkbSessionKeymap keymapOf(testing::XTextBed& bed) {
  std::string error;
  auto source = X11KeymapSource::open(bed.connection(), error);
  EXPECT_TRUE(source) << error;
  return XkbSessionKeymap(std::move(source));
}

TEST(X11KeymapSource, ReadsTheServersLayout) {
  testing::XTextBed bed;
  XkbSessionKeymap keymap = keymapOf(bed);
  auto a = keymap.strokeFor(U'a');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, KEY_A);
  EXPECT_TRUE(a->modifiers.empty());
  auto colon = keymap.strokeFor(U':');
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->code, KEY_SEMICOLON);
  EXPECT_EQ(colon->modifiers, std::vector<std::uint16_t>{KEY_LEFTSHIFT});
  EXPECT_FALSE(keymap.strokeFor(U'\u4e2d'));
  EXPECT_FALSE(keymap.strokeFor(U'\u20ac'));
}

TEST(X11KeymapSource, FollowsALayoutChange) {
  testing::XTextBed bed;
  XkbSessionKeymap keymap = keymapOf(bed);
  ASSERT_EQ(keymap.strokeFor(U'z')->code, KEY_Z);
  ASSERT_EQ(bed.run({"setxkbmap", "-layout", "de"}), 0);
  EXPECT_TRUE(bed.runUntil([&] { return keymap.strokeFor(U'z')->code == KEY_Y; }, milliseconds(5000)));
  auto euro = keymap.strokeFor(U'\u20ac');
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->code, KEY_E);
  EXPECT_EQ(euro->modifiers, std::vector<std::uint16_t>{KEY_RIGHTALT});
}

TEST(X11KeymapSource, ReadsKeysInTheLayoutTheUserSwitchedTo) {
  testing::XTextBed bed;
  ASSERT_EQ(bed.run({"setxkbmap", "-layout", "us,de"}), 0);
  XkbSessionKeymap keymap = keymapOf(bed);
  ASSERT_EQ(keymap.strokeFor(U'z')->code, KEY_Z);
  EXPECT_FALSE(keymap.strokeFor(U'\u00fc'));  // only in the second layout
  // What a layout switcher does: lock the second group.
  xcb_xkb_latch_lock_state(bed.connection()->get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, 1, 0, 0, 0);
  ASSERT_TRUE(bed.connection()->roundTrip());
  EXPECT_TRUE(bed.runUntil([&] { return keymap.strokeFor(U'z')->code == KEY_Y; }, milliseconds(5000)));
  auto u = keymap.strokeFor(U'\u00fc');
  ASSERT_TRUE(u);
  EXPECT_EQ(u->code, KEY_LEFTBRACE);
}

}  // namespace
}  // namespace velto::platform::linux_live
