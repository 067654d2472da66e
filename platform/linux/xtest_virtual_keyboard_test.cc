/*
 * Checks the XTest keyboard against the display of an XTextBed, from both ends: what a client
 * reads through KeyReader, and which keys the bed reports as down. The tests cover a chord, the
 * release of held keys on destruction, and the limits of the key codes.
 */
#include "platform/linux/xtest_virtual_keyboard.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>

#include "platform/linux/testing/x_text_bed.h"

namespace velto::platform::linux_live {
namespace {

using std::chrono::milliseconds;

TEST(XTestVirtualKeyboard, TypesAChordTheClientSeesWithItsModifiers) {
  testing::XTextBed bed;
  testing::KeyReader reader(bed.display());
  ASSERT_TRUE(reader.started());
  XTestKeyboardFactory factory(bed.connection());
  std::string error;
  auto keyboard = factory.create(error);
  ASSERT_TRUE(keyboard) << error;
  EXPECT_EQ(keyboard->kind(), "xtest");
  for (std::uint16_t code : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_A}) EXPECT_TRUE(keyboard->key(code, true));
  for (std::uint16_t code : {KEY_A, KEY_LEFTSHIFT, KEY_LEFTCTRL}) EXPECT_TRUE(keyboard->key(code, false));
  EXPECT_TRUE(keyboard->sync());
  auto seen = reader.presses(3, milliseconds(5000));
  ASSERT_EQ(seen.size(), 3u);
  // Presses arrive in the order sent, so the third is A; its state carries the modifiers already
  // down, Shift (1) plus Control (4).
  EXPECT_EQ(seen[2].keycode, KEY_A + 8u);
  EXPECT_EQ(seen[2].state, 0x5u);  // Shift and Control
  EXPECT_EQ(seen[2].keysym, 0x41u);
  EXPECT_TRUE(bed.keysDown().empty());
}

TEST(XTestVirtualKeyboard, ReleasesWhatIsStillDownWhenItGoes) {
  testing::XTextBed bed;
  XTestKeyboardFactory factory(bed.connection());
  std::string error;
  auto keyboard = factory.create(error);
  ASSERT_TRUE(keyboard) << error;
  EXPECT_TRUE(keyboard->key(KEY_RIGHTALT, true));
  EXPECT_TRUE(keyboard->sync());
  // sync() only flushes; the round trip waits until the server has handled the press, so
  // keysDown() sees it.
  ASSERT_TRUE(bed.connection()->roundTrip());
  EXPECT_EQ(bed.keysDown(), std::vector<unsigned>{KEY_RIGHTALT + 8u});
  keyboard.reset();
  ASSERT_TRUE(bed.connection()->roundTrip());
  EXPECT_TRUE(bed.keysDown().empty());
}

TEST(XTestVirtualKeyboard, RefusesCodesWithNoXKeycode) {
  testing::XTextBed bed;
  XTestVirtualKeyboard keyboard(bed.connection());
  EXPECT_FALSE(keyboard.key(0, true));
  EXPECT_FALSE(keyboard.key(248, true));
  EXPECT_FALSE(keyboard.key(KEY_MAX, true));
  // The last code with an X keycode: 247 + 8 = 255.
  EXPECT_TRUE(keyboard.key(247, true));
  EXPECT_TRUE(keyboard.key(247, false));
}

}  // namespace
}  // namespace velto::platform::linux_live
