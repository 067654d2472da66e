// The cable pulled at points across the recovery's writes, its final read and
// the keymap step: the next "--recover" ends with either the factory firmware
// and keymap or the pre-recovery firmware, confirmed, with the backup intact.
#include <gtest/gtest.h>

#include "tests/recovery/recovery_fixture.h"

namespace velto::testing {
namespace {

struct Cut {
  const char* name;
  sim::Channel channel;
  std::uint8_t command;
  int nth;
};

class Interruption : public RecoveryFixture, public ::testing::WithParamInterface<Cut> {};

TEST_P(Interruption, NextRunFinishesOrRollsBack) {
  const Cut& cut = GetParam();
  // The user follows the prompt when the next run asks for the key press.
  sim::KeyboardOptions options = keyboard(35);
  options.pressBootKeyAfter = std::chrono::seconds(5);
  sim::Bus bus = makeBus({options});
  bus.arm({sim::FaultKind::cutCable, cut.channel, cut.nth, cut.command});
  writeFile(defaultSource(), sim::factoryImage());

  ScriptedUi first;
  EXPECT_EQ(recover(first), 0);
  ASSERT_EQ(first.last().message, "恢复暂未完成") << "the cut did not happen";
  ASSERT_TRUE(fs::exists(journal()));
  const auto folders = backupFolders();
  ASSERT_EQ(folders.size(), 1u);

  bus.plug();
  firmware::recoveryState() = firmware::RecoveryState{};
  firmware::process() = firmware::Process{};
  firmware::process().clock = &clock_;
  ScriptedUi second;
  EXPECT_EQ(recover(second), 0);
  ASSERT_EQ(second.alerts.size(), 2u);
  EXPECT_EQ(second.alerts[0].message, "继续上次恢复？");
  const std::string outcome = second.last().message;
  const nlohmann::json receipt = readJson(folders[0] / "receipt.json");
  if (outcome == "恢复完成") {
    EXPECT_EQ(bus.flash(), sim::factoryImage());
    EXPECT_EQ(bus.keymap(), sim::factoryKeymap());
    EXPECT_EQ(receipt.value("phase", ""), "complete");
  } else {
    EXPECT_EQ(outcome, "已回退");
    EXPECT_EQ(bus.flash(), sim::revisionImage(35));
    EXPECT_EQ(receipt.value("phase", ""), "rolled-back");
  }
  EXPECT_EQ(bus.status().mode, sim::Mode::application);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(readBytes(folders[0] / "before.bin"), sim::revisionImage(35));
}

constexpr std::uint8_t kReadPage = 0x72;
constexpr std::uint8_t kErasePage = 0x5E;
constexpr std::uint8_t kWritePage = 0x6A;
constexpr std::uint8_t kLeave = 0x83;
constexpr std::uint8_t kGetKeycode = 0x04;

INSTANTIATE_TEST_SUITE_P(
    Points, Interruption,
    ::testing::Values(Cut{"FirstErase", sim::Channel::bootloader, kErasePage, 1},
                      Cut{"FirstWrite", sim::Channel::bootloader, kWritePage, 1},
                      Cut{"TenthWrite", sim::Channel::bootloader, kWritePage, 10},
                      Cut{"FortiethErase", sim::Channel::bootloader, kErasePage, 40},
                      Cut{"ReadWhileProgramming", sim::Channel::bootloader, kReadPage, 2100},
                      Cut{"FinalDoubleRead", sim::Channel::bootloader, kReadPage, 4000},
                      Cut{"Leave", sim::Channel::bootloader, kLeave, 1},
                      Cut{"KeymapRead", sim::Channel::hid, kGetKeycode, 30},
                      Cut{"KeymapSecondRead", sim::Channel::hid, kGetKeycode, 90}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::testing
