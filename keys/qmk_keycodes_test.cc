// The keycodes the keyboard's factory keymap holds reach the codes the
// kernel reports for them, and what sends nothing has no code.
#include "keys/qmk_keycodes.h"

#include <gtest/gtest.h>

namespace velto::keys {
namespace {

TEST(QmkKeycodes, ReachTheKernelsCodes) {
  struct Case {
    std::uint16_t qmk;
    std::optional<std::uint16_t> linux;
  } cases[] = {
      {0x0029, 1},   {0x0014, 16},  {0x001A, 17},  {0x0008, 18}, {0x0004, 30},  {0x001E, 2},
      {0x003A, 59},  {0x0050, 105}, {0x004F, 106}, {0x00E0, 29}, {0x00E3, 125}, {0x00E6, 100},
      {0x00A9, 115}, {0x00AA, 114}, {0x00AE, 164}, {0x00AB, 163},
      {0x0000, std::nullopt}, {0x0001, std::nullopt},  // no key, transparent
      {0x5221, std::nullopt},                          // a layer key
      {0x7E00, std::nullopt}, {0x7C00, std::nullopt},  // custom and bootloader keys
  };
  for (const Case& c : cases) EXPECT_EQ(linuxCodeOfQmk(c.qmk), c.linux) << std::hex << c.qmk;
}

TEST(QmkKeycodes, MediaKeysAreConsumerUsages) {
  auto usage = hidUsageOf(0x00A9);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->page, HidPage::consumer);
  EXPECT_EQ(usage->usage, 0x00E9);
  EXPECT_EQ(hidUsageOf(0x0014)->page, HidPage::keyboard);
}

}  // namespace
}  // namespace velto::keys
