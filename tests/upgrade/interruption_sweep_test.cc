// Interrupts upgrades everywhere a power cut, a pulled cable or a killed
// process could stop them, then lets the next "--update" finish the job. Every
// case must end with the keyboard running its original firmware or the new
// one, the journal gone and every backup intact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "sim/buildset.h"
#include "tests/upgrade/in_process.h"
#include "tests/upgrade/sandbox.h"

namespace velto::testing {
namespace {
namespace fs = std::filesystem;

constexpr int kFrom = 35;

sim::KeyboardOptions keyboardAt(int revision) {
  sim::KeyboardOptions options;
  options.revision = revision;
  return options;
}
constexpr std::size_t kPages = sim::kProgramRegionEnd / sim::kPageSize;

// Pages of the program region the upgrade from kFrom has to write.
std::size_t differingPages() {
  auto from = sim::revisionImage(kFrom), to = sim::revisionImage(36);
  std::size_t count = 0;
  for (std::size_t page = 0; page < kPages; ++page) {
    auto begin = static_cast<std::ptrdiff_t>(page * sim::kPageSize);
    count += !std::equal(from.begin() + begin, from.begin() + begin + sim::kPageSize, to.begin() + begin);
  }
  return count;
}

// Requests before the first one of the write phase: identify after attaching,
// the double read (2 x 1024 pages) and the identify of the re-check.
constexpr int kBeforeWriting = 1 + 2 * 1024 + 1;

// Requests of the write phase: one read per page, plus erase, write and
// read-back for each page that differs.
int writePhaseRequests() { return static_cast<int>(kPages + 3 * differingPages()); }

// What every interrupted and resumed upgrade must leave behind.
void expectSettled(const fs::path& data, sim::Bus& bus) {
  auto original = sim::revisionImage(kFrom);
  auto status = bus.status();
  ASSERT_EQ(status.mode, sim::Mode::application);
  ASSERT_TRUE(status.firmware);
  auto flash = bus.flash();
  if (status.firmware->revision == 36) {
    EXPECT_EQ(flash, sim::revisionImage(36));
  } else {
    EXPECT_EQ(status.firmware->revision, kFrom);
    EXPECT_EQ(flash, original);
  }
  EXPECT_FALSE(fs::exists(data / "Velto" / "Firmware Backups" / "active.json"));
  EXPECT_FALSE(fs::exists(data / "R63 AI" / "Firmware Backups" / "active.json"));
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(data / "Velto" / "Firmware Backups")) {
    if (!entry.is_directory() || !fs::exists(entry.path() / "before.bin")) continue;
    ++backups;
    EXPECT_EQ(readBytes(entry.path() / "before.bin"), original) << entry.path();
  }
  EXPECT_GE(backups, 1);
}

TEST(InProcessUpgrade, MakesExactlyTheRequestsTheSweepCounts) {
  InProcessTool tool;
  sim::Bus bus = sim::Bus::create(tool.busDir(), {keyboardAt(kFrom)});
  auto result = tool.run({"--update"}, "UPDATE");
  ASSERT_EQ(result.status, 0) << result.output;
  auto counters = bus.status().counters;
  std::uint64_t differing = differingPages();
  EXPECT_EQ(counters.count("identify"), 2u);
  EXPECT_EQ(counters.count("readPage"), 4 * 1024 + kPages + differing);
  EXPECT_EQ(counters.count("erasePage"), differing);
  EXPECT_EQ(counters.count("writePage"), differing);
  EXPECT_EQ(counters.count("leave"), 1u);
  expectSettled(tool.data(), bus);
}

// The write-phase requests the sweep interrupts. Each case costs a whole
// upgrade plus a whole rollback on the simulated bus, so by default the sweep
// takes every request of the two highest and the two lowest pages written
// (where the write starts and where page 0 ends it) and every third request
// in between (3 and the four requests of a page have no common factor, so the
// sample meets reads, erases, writes and read-backs alike on every third
// page). VELTO_SWEEP_EVERY_REQUEST=1 takes every request.
//
// The sanitizer build runs the same code some twenty times slower on the
// simulated bus; there it takes the first erase, the first write and the
// last read-back only.
std::vector<int> sweptRequests() {
  const int requests = writePhaseRequests();
  std::vector<int> swept;
  bool everyRequest = std::getenv("VELTO_SWEEP_EVERY_REQUEST") != nullptr;
#ifdef VELTO_SANITIZED_BUILD
  if (!everyRequest) return {2, 3, requests};
#endif
  for (int request = 1; request <= requests; ++request) {
    bool edge = request <= 8 || request > requests - 8;
    if (everyRequest || edge || request % 3 == 0) swept.push_back(request);
  }
  return swept;
}

// Shards of the sweep, so that ctest can run them side by side.
#ifdef VELTO_SANITIZED_BUILD
constexpr int kShards = 3;
#else
constexpr int kShards = 8;
#endif

class CableCutDuringWrite : public ::testing::TestWithParam<int> {};

TEST_P(CableCutDuringWrite, IsRolledBackOrConfirmedByTheNextRun) {
  auto swept = sweptRequests();
  for (std::size_t index = static_cast<std::size_t>(GetParam()); index < swept.size(); index += kShards) {
    int request = swept[index];
    SCOPED_TRACE("cable cut at write-phase request " + std::to_string(request));
    InProcessTool tool;
    sim::Bus bus = sim::Bus::create(tool.busDir(), {keyboardAt(kFrom)});
    sim::Fault cut;
    cut.kind = sim::FaultKind::cutCable;
    cut.nth = kBeforeWriting + request;
    bus.arm(cut);
    auto interrupted = tool.run({"--update"}, "UPDATE");
    ASSERT_EQ(interrupted.status, 1) << interrupted.output;
    ASSERT_NE(interrupted.output.find("升级中止："), std::string::npos) << interrupted.output;
    bus.plug();
    auto resumed = tool.run({"--update"}, "RECOVER");
    ASSERT_EQ(resumed.status, 0) << interrupted.output << resumed.output;
    expectSettled(tool.data(), bus);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, CableCutDuringWrite, ::testing::Range(0, kShards));

}  // namespace
}  // namespace velto::testing
