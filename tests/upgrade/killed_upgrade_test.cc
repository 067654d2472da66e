// The real velto-update killed with SIGKILL in the middle of an upgrade: at
// each durable-write step of its backup and journal, and at sample requests of
// its write phase. The next "--update" (after the user re-plugs a keyboard
// that was left in its bootloader without a journal) must settle everything.
#include <gtest/gtest.h>

#include "sim/buildset.h"
#include "tests/upgrade/sandbox.h"

namespace velto::testing {
namespace {
namespace fs = std::filesystem;

constexpr int kKilled = 128 + 9;

// Durable-write steps of a whole upgrade: the flushes of the parents of the
// five folders it makes ("R63 AI", its "Firmware Backups", "Velto", its
// "Firmware Backups" and the backup's folder), three stores (backup, journal
// "writing", journal "verified") of five steps each (temporary file, its
// flush, rename, flush of the file, flush of the folder), then the removal of
// the journal and the flush of its folder.
constexpr int kFolderSteps = 5;
constexpr int kStoreSteps = 5;
constexpr int kDurableSteps = kFolderSteps + 3 * kStoreSteps + 2;

ToolResult killedUpdate(const Sandbox& box, const std::string& variable, int value, bool after = false) {
  return box.run({"--update"}, Input::terminal, "UPDATE",
                 {"LD_PRELOAD=" VELTO_KILL_AT, variable + "=" + std::to_string(value),
                  std::string("VELTO_KILL_AFTER=") + (after ? "1" : "0"),
                  // The shim is loaded ahead of the sanitizer runtime in sanitized builds.
                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
}

// The next run, as a user would make it, and what it must leave.
void settle(const Sandbox& box, sim::Bus& bus, int from) {
  bool journal = fs::exists(box.journal());
  if (!journal && bus.status().mode == sim::Mode::bootloader) {
    bus.unplug();
    bus.plug();
  }
  ToolResult result = box.update(journal ? "RECOVER" : "UPDATE");
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  auto status = bus.status();
  ASSERT_EQ(status.mode, sim::Mode::application);
  ASSERT_TRUE(status.firmware);
  EXPECT_TRUE(status.firmware->revision == from || status.firmware->revision == 36) << status.firmware->revision;
  EXPECT_EQ(bus.flash(), sim::revisionImage(status.firmware->revision));
  EXPECT_FALSE(fs::exists(box.journal()));
  int backups = 0;
  for (const fs::path& folder : box.backupFolders(box.upgradeFolder())) {
    if (!fs::exists(folder / "before.bin")) continue;  // killed before its backup was in place
    ++backups;
    EXPECT_EQ(readBytes(folder / "before.bin"), sim::revisionImage(from)) << folder;
  }
  EXPECT_GE(backups, 1);
}

struct StepCase {
  int step;
  bool after;
};

class KilledAtDurableStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(KilledAtDurableStep, IsSettledByTheNextRun) {
  Sandbox box;
  sim::Bus bus = box.keyboard(35);
  ToolResult killed = killedUpdate(box, "VELTO_KILL_AT_STEP", GetParam().step, GetParam().after);
  ASSERT_EQ(killed.status, kKilled) << killed.out << killed.err;
  settle(box, bus, 35);
}

// For a killed process a flush changes nothing it leaves behind, so dying
// after step N leaves what dying before step N + 1 leaves; only the last step
// needs its "after" case.
// The sanitizer build, far slower on the simulated bus, takes the renames of
// the three stores and the removal of the journal only.
std::vector<StepCase> everyStep() {
  std::vector<StepCase> cases;
#ifdef VELTO_SANITIZED_BUILD
  for (int rename = 3; rename <= 3 + 2 * kStoreSteps; rename += kStoreSteps) {
    cases.push_back({kFolderSteps + rename, false});
  }
  cases.push_back({kDurableSteps - 1, false});
#else
  for (int step = 1; step <= kDurableSteps; ++step) cases.push_back({step, false});
#endif
  cases.push_back({kDurableSteps, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, KilledAtDurableStep, ::testing::ValuesIn(everyStep()),
                         [](const auto& info) {
                           return (info.param.after ? "After" : "Before") + std::to_string(info.param.step);
                         });

TEST(KilledUpgrade, HasNoDurableStepBeyondTheCounted) {
  Sandbox box;
  sim::Bus bus = box.keyboard(35);
  ToolResult result = killedUpdate(box, "VELTO_KILL_AT_STEP", kDurableSteps + 1);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(bus.status().firmware->revision, 36);
}

// Requests before the write phase: identify, the double read, identify.
constexpr int kBeforeWriting = 1 + 2 * 1024 + 1;

class KilledAtRequest : public ::testing::TestWithParam<int> {};

TEST_P(KilledAtRequest, IsSettledByTheNextRun) {
  Sandbox box;
  sim::Bus bus = box.keyboard(34);
  ToolResult killed = killedUpdate(box, "VELTO_KILL_AT_REQUEST", GetParam());
  ASSERT_EQ(killed.status, kKilled) << killed.out << killed.err;
  settle(box, bus, 34);
}

// The first read, erase and write of the write phase, one in its middle, its
// last read-back (page 0), the middle of the verifying double read and the
// request that leaves the bootloader (34 differs from 36 on every page).
constexpr int kWritePhase = 162 * 4;
#ifdef VELTO_SANITIZED_BUILD
INSTANTIATE_TEST_SUITE_P(Sample, KilledAtRequest,
                         ::testing::Values(kBeforeWriting + 2, kBeforeWriting + kWritePhase));
#else
INSTANTIATE_TEST_SUITE_P(Sample, KilledAtRequest,
                         ::testing::Values(kBeforeWriting + 1, kBeforeWriting + 2, kBeforeWriting + 3,
                                           kBeforeWriting + kWritePhase / 2 + 1, kBeforeWriting + kWritePhase,
                                           kBeforeWriting + kWritePhase + 1024,
                                           kBeforeWriting + kWritePhase + 2 * 1024 + 1));
#endif

}  // namespace
}  // namespace velto::testing
