// The key that stands for a virtual key code or a media key type is one
// the recorder reads back as that same code or type.
#include "keys/recorder_key_table.h"

#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"

namespace velto::keys {
namespace {

TEST(RecorderKeyTable, EveryKeyStandsForItsOwnCodeOrType) {
  for (std::uint16_t linuxCode = 0; linuxCode < 0x300; ++linuxCode) {
    if (auto vk = virtualKeyOfLinux(linuxCode)) {
      auto back = linuxCodeOfVirtualKey(*vk);
      ASSERT_TRUE(back) << linuxCode;
      EXPECT_EQ(virtualKeyOfLinux(*back), vk) << linuxCode;
    }
    if (auto type = mediaTypeOfLinux(linuxCode)) {
      auto back = linuxCodeOfMediaType(*type);
      ASSERT_TRUE(back) << linuxCode;
      EXPECT_EQ(mediaTypeOfLinux(*back), type) << linuxCode;
    }
  }
}

TEST(RecorderKeyTable, SharedCodesAreSentAsTheirFirstKey) {
  struct Case {
    std::optional<std::uint16_t> got, want;
  } cases[] = {
      {linuxCodeOfVirtualKey(114), code::key_help},       // Insert reads as Help too
      {linuxCodeOfVirtualKey(63), code::key_fn},          // so does the Globe key as Fn
      {linuxCodeOfVirtualKey(176), code::key_dictate},
      {linuxCodeOfMediaType(16), code::key_playpause},    // not Play, PlayCD or PauseCD
      {linuxCodeOfMediaType(14), code::key_ejectcd},
      {linuxCodeOfVirtualKey(52), std::nullopt},          // no key has it
      {linuxCodeOfMediaType(11), std::nullopt},           // Contrast: no Linux key
      {linuxCodeOfMediaType(-1), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace velto::keys
