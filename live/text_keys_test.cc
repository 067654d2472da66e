// A program's text is typed all as keys of the layout or not as keys at
// all, and text that is not UTF-8 is never typed as something else.
#include "live/text_keys.h"

#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/testing/fake_text.h"

namespace velto::live {
namespace {

using namespace keys::code;

TEST(TextKeys, DecodesUtf8AndRefusesWhatIsMalformed) {
  struct Case {
    std::string_view bytes;
    std::optional<std::u32string> text;
  } cases[] = {
      {"", U""},
      {"Hi!", U"Hi!"},
      {"程序 ok", U"程序 ok"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {std::string_view("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"\xC3", std::nullopt},              // truncated
      {"\xE4\xB8", std::nullopt},          // truncated mid-character
      {"\xC0\xAF", std::nullopt},          // overlong "/"
      {"\xE0\x80\xAF", std::nullopt},      // overlong, three bytes
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\x80", std::nullopt},              // a lone continuation byte
      {"\xFF", std::nullopt},
      {"a\xC3(", std::nullopt},            // a lead byte without its continuation
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUtf8(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

TEST(TextKeys, StrokesForEveryCharacterOrNone) {
  testing::FakeKeymap keymap;
  keymap.strokes[U'a'] = {{}, key_a};
  keymap.strokes[U'A'] = {{key_leftshift}, key_a};
  keymap.strokes[U'@'] = {{key_rightalt}, key_q};
  keymap.strokes[U'x'] = {{}, 0};  // a character the layout has no key for

  auto strokes = strokesFor(U"aA@", keymap);
  ASSERT_TRUE(strokes);
  ASSERT_EQ(strokes->size(), 3u);
  EXPECT_EQ((*strokes)[1].modifiers, std::vector<std::uint16_t>{key_leftshift});
  EXPECT_EQ((*strokes)[2].code, key_q);

  EXPECT_FALSE(strokesFor(U"a程", keymap));
  EXPECT_FALSE(strokesFor(U"ax", keymap));
  EXPECT_TRUE(strokesFor(U"", keymap));
}

}  // namespace
}  // namespace velto::live
