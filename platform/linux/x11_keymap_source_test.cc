/*
 * Runs the keymap source against the test bed's X server, looking characters up through
 * XkbSessionKeymap: once with the layout the server starts with, once across a switch to German.
 */
#include "platform/linux/x11_keymap_source.h"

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
  // No key of the starting layout types these two; the euro sign is found in the next test, once
  // the layout is German.
  EXPECT_FALSE(keymap.strokeFor(U'\u4e2d'));
  EXPECT_FALSE(keymap.strokeFor(U'\u20ac'));
}

TEST(X11KeymapSource, FollowsALayoutChange) {
  testing::XTextBed bed;
  XkbSessionKeymap keymap = keymapOf(bed);
  ASSERT_EQ(keymap.strokeFor(U'z')->code, KEY_Z);
  ASSERT_EQ(bed.run({"setxkbmap", "-layout", "de"}), 0);
  // The change is announced through the main loop, so the old layout may answer for a while: z
  // moves from KEY_Z to KEY_Y.
  EXPECT_TRUE(bed.runUntil([&] { return keymap.strokeFor(U'z')->code == KEY_Y; }, milliseconds(5000)));
  auto euro = keymap.strokeFor(U'\u20ac');
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->code, KEY_E);
  EXPECT_EQ(euro->modifiers, std::vector<std::uint16_t>{KEY_RIGHTALT});
}

}  // namespace
}  // namespace velto::platform::linux_live
