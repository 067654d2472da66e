// The cable pulled at points across the recovery's writes, its final read and
// the keymap step, and the process killed between the two files of a phase
// change: the next "--recover" ends with either the factory firmware and
// keymap or the pre-recovery firmware, confirmed, with the backup intact.
#include <gtest/gtest.h>
#include <libusb.h>

#include <unistd.h>

#include <string>
#include <string_view>

#include "firmware/recovery/transaction.h"
#include "firmware/transport/bootloader.h"
#include "tests/recovery/recovery_fixture.h"

namespace {
// While set, the process "dies" while it flushes the recovery root's journal
// with this phase, before renaming it into place: the receipt already holds
// the phase, the journal still the one before.
std::string killBeforeJournalPhase;
struct Killed {};

bool journalWithPhase(int fd, const std::string& phase) {
  std::string path(4096, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(self.c_str(), path.data(), path.size() - 1) <= 0) return false;
  if (path.find("/Factory Recovery/.active.json.") == std::string::npos) return false;
  std::string text(4096, '\0');
  return pread(fd, text.data(), text.size(), 0) > 0 &&
         text.find("\"phase\":\"" + phase + "\"") != std::string::npos;
}
}  // namespace

// fsync may unwind (it is a cancellation point), so a "kill" can be thrown
// from it through the durable write.
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  if (!killBeforeJournalPhase.empty() && journalWithPhase(fd, killBeforeJournalPhase)) {
    killBeforeJournalPhase.clear();
    throw Killed{};
  }
  return __real_fsync(fd);
}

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

struct Kill {
  const char* name;
  std::string phase;  // the receipt holds it, the recovery root's journal not yet
  bool writeFails;    // a page write fails, so the run rolls back
  bool powerCycled;   // the user re-plugs the keyboard before the next run
  const char* outcome;
};

class KilledBetweenReceiptAndJournal : public RecoveryFixture,
                                       public ::testing::WithParamInterface<Kill> {};

TEST_P(KilledBetweenReceiptAndJournal, NextRunFollowsTheReceipt) {
  const Kill& kill = GetParam();
  sim::Bus bus = makeBus({keyboard(35)});
  if (kill.writeFails) bus.arm({sim::FaultKind::fail, sim::Channel::bootloader, 10, 0x6A});
  writeFile(defaultSource(), sim::factoryImage());

  // The killed run, on this thread: nothing of the task's own ending runs.
  umask(077);
  killBeforeJournalPhase = kill.phase;
  EXPECT_THROW(firmware::recoveryTask(defaultSource()), Killed);
  ASSERT_TRUE(killBeforeJournalPhase.empty()) << "the kill did not happen";
  const auto folders = backupFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(readJson(folders[0] / "receipt.json").value("phase", ""), kill.phase);
  // What the end of the process releases.
  firmware::closeDfu();
  libusb_exit(firmware::process().bus);
  firmware::recoveryState() = firmware::RecoveryState{};
  firmware::process() = firmware::Process{};
  firmware::process().clock = &clock_;
  if (kill.powerCycled) {
    bus.unplug();
    bus.plug();
  }

  ScriptedUi next;
  EXPECT_EQ(recover(next), 0);
  ASSERT_EQ(next.alerts.size(), 2u);
  EXPECT_EQ(next.last().message, kill.outcome);
  const nlohmann::json receipt = readJson(folders[0] / "receipt.json");
  if (std::string(kill.outcome) == "恢复完成") {
    EXPECT_EQ(bus.flash(), sim::factoryImage());
    EXPECT_EQ(bus.keymap(), sim::factoryKeymap());
  } else {
    EXPECT_EQ(bus.flash(), sim::revisionImage(35));
    EXPECT_EQ(receipt.value("phase", ""), "rolled-back");
  }
  // No ending needs the user's key press (the run would otherwise wait for it).
  EXPECT_EQ(bus.status().counters.count("viaSetKeycode"), 0u);
  EXPECT_EQ(bus.status().mode, sim::Mode::application);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(readBytes(folders[0] / "before.bin"), sim::revisionImage(35));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, KilledBetweenReceiptAndJournal,
    ::testing::Values(
        // No journal yet: the next run is a new recovery, once the keyboard
        // left in its bootloader has been re-plugged.
        Kill{"Writing", "writing", false, true, "恢复完成"},
        Kill{"FactoryVerifiedInTheBootloader", "factory-verified", false, false, "恢复完成"},
        // The journal still says "writing" and the factory firmware does not
        // answer the identity query; only the receipt tells the keymap step.
        Kill{"FactoryVerifiedThenRestarted", "factory-verified", false, true, "恢复完成"},
        Kill{"Complete", "complete", false, false, "恢复完成"},
        Kill{"RollbackVerifiedThenRestarted", "rollback-verified", true, true, "已回退"},
        Kill{"RolledBack", "rolled-back", true, false, "已回退"}),
    [](const ::testing::TestParamInfo<Kill>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::testing
