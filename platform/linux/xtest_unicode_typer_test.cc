#include "platform/linux/xtest_unicode_typer.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <optional>

#include "platform/linux/testing/x_text_bed.h"
#include "platform/linux/x11_keymap_source.h"
#include "platform/linux/xkb_session_keymap.h"
#include "platform/linux/xkb_stroke_finder.h"
#include "platform/linux/xtest_virtual_keyboard.h"

namespace velto::platform::linux_live {
namespace {

using std::chrono::milliseconds;

// Short waits, so a run takes little time; the bindings are still sent
// twice and settled before the first press.
XTestUnicodeTyper::Timing quick() {
  XTestUnicodeTyper::Timing timing;
  timing.idle = milliseconds(300);
  return timing;
}

std::vector<unsigned long> keysymsOf(const std::u32string& text) {
  std::vector<unsigned long> keysyms;
  for (char32_t c : text) keysyms.push_back(keysymForCharacter(c));
  return keysyms;
}

std::vector<unsigned long> keysymsOf(const std::vector<testing::SeenKey>& seen) {
  std::vector<unsigned long> keysyms;
  for (const auto& key : seen) keysyms.push_back(key.keysym);
  return keysyms;
}

class XTestUnicodeTyperTest : public ::testing::Test {
 protected:
  std::unique_ptr<XTestUnicodeTyper> open(XTestUnicodeTyper::Timing timing = quick()) {
    std::string error;
    auto typer = XTestUnicodeTyper::open(bed.connection(), error, timing);
    EXPECT_TRUE(typer) << error;
    return typer;
  }
  // Types `text` and runs the loop until it is done; the answer.
  std::optional<bool> typeAll(XTestUnicodeTyper& typer, const std::u32string& text) {
    std::optional<bool> result;
    typer.type(text, [&](bool ok) { result = ok; });
    bed.runUntil([&] { return result.has_value(); }, milliseconds(10000));
    return result;
  }

  void typeKey(std::uint16_t code) {
    XTestVirtualKeyboard keyboard(bed.connection());
    keyboard.key(code, true);
    keyboard.key(code, false);
    keyboard.sync();
  }

  testing::XTextBed bed;
};

TEST_F(XTestUnicodeTyperTest, AFreshClientGetsEveryCharacterFromTheFirstOn) {
  auto typer = open();
  ASSERT_TRUE(typer);
  EXPECT_EQ(typer->kind(), "xtest");
  const std::u32string text = U"\u4e2d\u6587ab";
  {
    testing::KeyReader reader(bed.display());
    ASSERT_TRUE(reader.started());
    // The layout's own key first, as the runtime types "x" of "x中文ab":
    // the client reads its mapping on that key, while the typer binds.
    typeKey(KEY_X);
    EXPECT_EQ(typeAll(*typer, text), true);
    auto seen = reader.presses(1 + text.size(), milliseconds(5000));
    ASSERT_FALSE(seen.empty());
    seen.erase(seen.begin());
    EXPECT_EQ(keysymsOf(seen), keysymsOf(text));
  }
  // Once the typer has been idle its keycodes are spare again; a client
  // started after that gets the next text whole too.
  bed.runFor(milliseconds(500));
  testing::KeyReader later(bed.display());
  ASSERT_TRUE(later.started());
  typeKey(KEY_X);
  EXPECT_EQ(typeAll(*typer, U"\u6587\u5b57"), true);
  auto seen = later.presses(3, milliseconds(5000));
  ASSERT_FALSE(seen.empty());
  seen.erase(seen.begin());
  EXPECT_EQ(keysymsOf(seen), keysymsOf(U"\u6587\u5b57"));
  bed.runFor(milliseconds(500));
  for (const auto& key : seen) EXPECT_EQ(bed.keysymAt(key.keycode), XCB_NO_SYMBOL) << key.keycode;
  EXPECT_TRUE(bed.keysDown().empty());
}

TEST_F(XTestUnicodeTyperTest, TypesMoreDistinctCharactersThanItHasKeycodesInOrder) {
  auto typer = open();
  ASSERT_TRUE(typer);
  testing::KeyReader reader(bed.display());
  ASSERT_TRUE(reader.started());
  std::u32string text;
  for (char32_t c = 0x4e00; c < 0x4e00 + 24; ++c) text += c;
  text += U"\u4e00\u4e01";  // back to the first ones after their keycodes were rebound
  EXPECT_EQ(typeAll(*typer, text), true);
  EXPECT_EQ(keysymsOf(reader.presses(text.size(), milliseconds(10000))), keysymsOf(text));
}

TEST_F(XTestUnicodeTyperTest, CancelStopsMidTextWithNoKeyDown) {
  auto timing = quick();
  timing.step = milliseconds(30);
  auto typer = open(timing);
  ASSERT_TRUE(typer);
  testing::KeyReader reader(bed.display());
  ASSERT_TRUE(reader.started());
  bool called = false;
  typer->type(std::u32string(40, U'\u4e2d'), [&](bool) { called = true; });
  bed.runUntil([&] { return reader.presses(3, milliseconds(1)).size() >= 3; }, milliseconds(10000));
  typer->cancel();
  bed.runFor(milliseconds(400));
  EXPECT_LT(reader.presses(40, milliseconds(200)).size(), 10u);
  EXPECT_FALSE(called);
  EXPECT_TRUE(bed.keysDown().empty());
  // And the next text is typed as usual.
  EXPECT_EQ(typeAll(*typer, U"x"), true);
}

TEST_F(XTestUnicodeTyperTest, TheSessionKeymapNeverHandsOutABorrowedKeycode) {
  auto typer = open(XTestUnicodeTyper::Timing{});
  ASSERT_TRUE(typer);
  std::string error;
  XkbSessionKeymap keymap(X11KeymapSource::open(bed.connection(), error),
                          [&](xkb_keycode_t keycode) { return typer->borrowed(keycode); });
  EXPECT_EQ(typeAll(*typer, U"\u4e2d"), true);
  // Still bound (the typer lets go only when idle), so the server's map has it.
  auto source = X11KeymapSource::open(bed.connection(), error);
  ASSERT_TRUE(findStroke(source->current(), U'\u4e2d'));
  EXPECT_FALSE(keymap.strokeFor(U'\u4e2d'));
}

TEST_F(XTestUnicodeTyperTest, RestoresTheMappingWhenItGoes) {
  auto typer = open(XTestUnicodeTyper::Timing{});
  ASSERT_TRUE(typer);
  testing::KeyReader reader(bed.display());
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(typeAll(*typer, U"\u00e9"), true);
  auto seen = reader.presses(1, milliseconds(5000));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(bed.keysymAt(seen[0].keycode), 0xe9u);
  typer.reset();
  EXPECT_EQ(bed.keysymAt(seen[0].keycode), XCB_NO_SYMBOL);
}

}  // namespace
}  // namespace velto::platform::linux_live
