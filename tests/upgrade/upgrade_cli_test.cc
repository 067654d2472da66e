// The real velto-update against the simulated keyboard, confirmations typed
// on a pseudo-terminal, one private data folder per test.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "firmware/testing/fifo_trap.h"
#include "sim/buildset.h"
#include "tests/upgrade/sandbox.h"

namespace velto::testing {
namespace {
namespace fs = std::filesystem;

// The tests compare these texts byte for byte with the tool's output. The prompts end without a
// newline, and the typed answer is echoed to the terminal rather than to the captured pipe, so the
// next message follows the prompt directly.
constexpr const char* kUpdateText = "将有线键盘更新至 Velto v1.0。升级将写入主控，期间请保持键盘和电脑供电。\n";
// type_at_prompt.cc waits for the words 并按回车, which both prompts contain; rewording them here and
// in the tool means changing that program too.
constexpr const char* kUpdatePrompt = "请输入 UPDATE 并按回车，直接回车可取消：";
constexpr const char* kRecoverPrompt = "请输入 RECOVER 并按回车，直接回车可取消：";
// An upper-case version 4 UUID, the same form FreshUpgrade demands of the folder names the tool
// makes. It names both the journal's id and the backup folder beside the journal.
constexpr const char* kId = "0F3C2A4B-5D6E-4F70-8192-A3B4C5D6E7F8";

// Every folder the tool made is 0700 and every file 0600.
void expectOwnerOnly(const fs::path& data) {
  // The walk yields what lies beneath data, not data itself. The ASSERT leaves just this helper,
  // so the calling test carries on after a failure here.
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    struct stat info;
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
}

// The wording changes at 35: 34 gives "旧版固件（内部修订 1.34）" and 35 gives "Velto v1.0（主控 1.35）".
std::string releaseName(int revision) {
  return revision >= 35 ? "Velto v1.0（主控 1." + std::to_string(revision) + "）"
                        : "旧版固件（内部修订 1." + std::to_string(revision) + "）";
}

class FreshUpgrade : public ::testing::TestWithParam<int> {};

TEST_P(FreshUpgrade, BacksUpWritesAndConfirmsTheNewFirmware) {
  Sandbox box;
  int revision = GetParam();
  sim::Bus bus = box.keyboard(revision);
  auto before = bus.flash();

  // The run from 34 answers in lower case with blanks and a tab around the word, so it also shows
  // that the confirmation ignores case and surrounding white space.
  ToolResult result = box.update(revision == 34 ? "  update \t" : "UPDATE");

  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  auto folders = box.backupFolders(box.upgradeFolder());
  // Has to be an ASSERT, since folders[0] is used from here on.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(result.out, std::string(kUpdateText) + kUpdatePrompt +
                            "正在双读主闪存并核对优化样机指纹…\n"
                            "本机备份：" + folders[0].string() + "\n"
                            "正在更新应用区并逐页校验…\n"
                            "全片校验通过，等待键盘重启…\n"
                            "升级成功，已收到 Velto v1.0 的实机回应。\n");
  // The image was taken before the tool ran, so this proves the backup holds the old firmware
  // although the flash has since been rewritten.
  EXPECT_EQ(readBytes(folders[0] / "before.bin"), before);
  EXPECT_FALSE(fs::exists(box.journal()));
  // Compares the whole flash, so a page wrongly changed outside the program would fail here as
  // well.
  EXPECT_EQ(bus.flash(), sim::revisionImage(36));
  EXPECT_EQ(bus.status().mode, sim::Mode::application);
  EXPECT_EQ(bus.status().firmware->revision, 36);
  EXPECT_EQ(bus.resources().handlesOpen(), 0u);
  expectOwnerOnly(box.data());

  // The keyboard now answers 36 to the same tool.
  EXPECT_EQ(box.run({"--status"}).out, "Velto v1.0（主控 1.36） · USB 1.1（只读）\n");
}

INSTANTIATE_TEST_SUITE_P(FromEveryUpgradeableRevision, FreshUpgrade, ::testing::Values(33, 34, 35));

TEST(UpgradeCli, AKeyboardAt36NeedsNothing) {
  Sandbox box;
  sim::Bus bus = box.keyboard(36);
  ToolResult result = box.update();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "键盘当前已经是 Velto v1.0。\n");
  // box.update types a confirmation ahead of time. Its still being queued shows that the tool
  // finished without asking for one.
  EXPECT_FALSE(result.readTerminal);
  // count looks for an entry in the counters, so 0 means that no switch to the bootloader was
  // recorded at all.
  EXPECT_EQ(bus.status().counters.count("bootSwitch"), 0u);
  EXPECT_TRUE(box.backupFolders(box.upgradeFolder()).empty());
  EXPECT_FALSE(fs::exists(box.journal()));
}

struct Refusal {
  const char* name;
  int revision;
  // When set, the application reports this revision while the flash still holds the image of
  // `revision`.
  std::optional<int> reportedRevision;
  Input input;
  const char* answer;
  const char* message;
  // Tells whether the tool got as far as asking, which decides the standard output the test
  // expects.
  bool prompted;
};

class RefusedUpgrade : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedUpgrade, EndsBeforeAnythingIsWritten) {
  const Refusal& row = GetParam();
  Sandbox box;
  sim::KeyboardOptions options;
  options.revision = row.revision;
  options.application.reportedRevision = row.reportedRevision;
  if (row.reportedRevision) options.application.productString = "RP63";
  sim::Bus bus = box.keyboard(options);
  auto flash = bus.flash();

  // Calls run instead of update because each row also picks the kind of standard input.
  ToolResult result = box.run({"--update"}, row.input, row.answer);

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(row.message) + "\n");
  // Standard output shows how far the tool got. An unlisted revision is refused before any text, a
  // missing terminal after the announcement but before the prompt, and a cancellation after both.
  if (row.prompted) {
    EXPECT_EQ(result.out, std::string(kUpdateText) + kUpdatePrompt);
  } else if (row.input == Input::file) {
    EXPECT_EQ(result.out, kUpdateText);
  } else {
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(bus.flash(), flash);
  EXPECT_EQ(bus.status().mode, sim::Mode::application);
  EXPECT_EQ(bus.status().counters.count("bootSwitch"), 0u);
  EXPECT_TRUE(box.backupFolders(box.upgradeFolder()).empty());
  EXPECT_FALSE(fs::exists(box.journal()));
}

// The two revision rows keep 34 in the flash, which can be upgraded, so the reported 32 or 37 is
// what gets refused. EmptyLine sends a bare newline and the tool reads an empty line; ClosedInput
// sends Ctrl-D and it reads end of input. Both count as cancelling, and so does text that merely
// starts with UPDATE.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedUpgrade,
    ::testing::Values(
        Refusal{"Revision32", 34, 32, Input::terminal, "UPDATE", "当前硬件修订不在升级名单中。", false},
        Refusal{"Revision37", 34, 37, Input::terminal, "UPDATE", "当前硬件修订不在升级名单中。", false},
        Refusal{"StandardInputNoTerminal", 35, {}, Input::file, "UPDATE", "请双击更新脚本，在终端手动确认。", false},
        Refusal{"EmptyLine", 35, {}, Input::terminal, "", "已取消。", true},
        Refusal{"OtherText", 35, {}, Input::terminal, "UPDATE NOW", "已取消。", true},
        Refusal{"ClosedInput", 35, {}, Input::closedTerminal, "", "已取消。", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure once the keyboard sits in its bootloader is handled by how far
// the upgrade got: before anything is written the keyboard restarts unchanged
// (when its flash was read and known), while writing it is rolled back in
// place, once verified it is left alone. The first failure is the one reported.
struct Aborted {
  const char* name;
  int revision;
  std::optional<int> reportedRevision;
  sim::FaultKind fault;
  std::uint8_t command;
  // Counts from 1 among the uses of `command` in the bootloader: 40 with kWritePage hits the
  // fortieth page write.
  int nth;
  // A line reading BACKUP stands for the message naming the backup folder, whose name is not known
  // until the tool has run.
  std::string tail;  // standard output after the confirmation prompt
  const char* message;
  std::optional<std::string> journalPhase;  // none: no journal left
  bool backedUp;
  sim::Mode mode;
  // The revision whose complete image the flash must equal at the end, so a half-finished rollback
  // cannot pass.
  int flashRevision;
};

class AbortedUpgrade : public ::testing::TestWithParam<Aborted> {};

TEST_P(AbortedUpgrade, IsHandledByHowFarItGot) {
  const Aborted& row = GetParam();
  Sandbox box;
  sim::KeyboardOptions options;
  options.revision = row.revision;
  if (row.reportedRevision) {
    options.application.reportedRevision = row.reportedRevision;
    options.application.productString = "Velto";
  }
  // The fault is bound to the bootloader channel, so the identity query and the confirmation
  // beforehand run undisturbed.
  options.faults.push_back({row.fault, sim::Channel::bootloader, row.nth, row.command});
  sim::Bus bus = box.keyboard(options);

  ToolResult result = box.update();

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(row.message) + "\n");
  auto folders = box.backupFolders(box.upgradeFolder());
  // Checked before folders[0] is touched below. Rows that fail before the backup expect no folder
  // at all, not an empty one.
  ASSERT_EQ(folders.size(), row.backedUp ? 1u : 0u);
  std::string backup = row.backedUp ? "本机备份：" + folders[0].string() + "\n" : "";
  std::string tail = std::regex_replace(row.tail, std::regex("BACKUP\n"), backup);
  EXPECT_EQ(result.out, std::string(kUpdateText) + kUpdatePrompt + "正在双读主闪存并核对优化样机指纹…\n" + tail);
  if (row.backedUp) {
    // Compared with `revision`, not flashRevision: the backup must hold the old firmware even
    // where the flash ends at 36.
    EXPECT_EQ(readBytes(folders[0] / "before.bin"), sim::revisionImage(row.revision));
  }
  if (row.journalPhase) {
    // at throws when the journal has no phase, which fails the test just as a wrong phase does.
    EXPECT_EQ(nlohmann::json::parse(readBytes(box.journal())).at("phase"), *row.journalPhase);
  } else {
    EXPECT_FALSE(fs::exists(box.journal()));
  }
  EXPECT_EQ(bus.status().mode, row.mode);
  EXPECT_EQ(bus.flash(), sim::revisionImage(row.flashRevision));
}

constexpr std::uint8_t kIdentify = 0x01, kReadPage = 0x72, kWritePage = 0x6A, kLeave = 0x83;
// Page reads before the verifying double read of an upgrade from 35: the
// first double read, then a read of each program page before its write and
// after it (every program page of 35 differs from 36).
constexpr int kReadsBeforeVerifying = 2 * 1024 + 2 * 162;

// The rows follow the progress of an upgrade. FlashOfAnotherRevision needs some fault to fill the
// field, but its failing page write is never reached because the identity check stops the run
// first. PageWriteFails lets 39 writes through, so there is something to roll back.
// RecheckBeforeWriting leaves a "writing" journal beside an unchanged 35, the state from which
// WritingAndOldRevision in the Resume table starts.
INSTANTIATE_TEST_SUITE_P(
    Bands, AbortedUpgrade,
    ::testing::Values(
        // The first double read fails: no image is known, so nothing is sent.
        Aborted{"ReadFailsBeforeTheImageIsKnown", 35, {}, sim::FaultKind::corrupt, kReadPage, 1,
                "升级中止：主闪存的两次独立读取不一致。\n", "主闪存的两次独立读取不一致。", {}, false,
                sim::Mode::bootloader, 35},
        // The flash holds 34 while the firmware said 35: restarted unchanged.
        Aborted{"FlashOfAnotherRevision", 34, 35, sim::FaultKind::fail, kWritePage, 1,
                "升级中止：读回的程序与进入升级前的身份不同，已停止。\n",
                "读回的程序与进入升级前的身份不同，已停止。", {}, false, sim::Mode::application, 34},
        // The re-check before the first write fails; the retried re-check
        // passes and the keyboard restarts with its old firmware.
        Aborted{"RecheckBeforeWriting", 35, {}, sim::FaultKind::wrongStatus, kIdentify, 2,
                "BACKUP\n升级中止：引导器未正确应答，已停止当前操作。\n", "引导器未正确应答，已停止当前操作。",
                "writing", true, sim::Mode::application, 35},
        Aborted{"PageWriteFails", 35, {}, sim::FaultKind::fail, kWritePage, 40,
                "BACKUP\n正在更新应用区并逐页校验…\n升级中止：向升级设备写入命令失败。\n"
                "尝试在当前引导器内恢复写前状态…\n已恢复并确认：Velto v1.0（主控 1.35）\n",
                "向升级设备写入命令失败。", {}, true, sim::Mode::application, 35},
        Aborted{"VerifyingReadFails", 35, {}, sim::FaultKind::corrupt, kReadPage, kReadsBeforeVerifying + 1,
                "BACKUP\n正在更新应用区并逐页校验…\n升级中止：主闪存的两次独立读取不一致。\n"
                "尝试在当前引导器内恢复写前状态…\n已恢复并确认：Velto v1.0（主控 1.35）\n",
                "主闪存的两次独立读取不一致。", {}, true, sim::Mode::application, 35},
        // Verified: the new firmware stays, the journal says so.
        Aborted{"LeaveFailsAfterVerifying", 35, {}, sim::FaultKind::fail, kLeave, 1,
                "BACKUP\n正在更新应用区并逐页校验…\n全片校验通过，等待键盘重启…\n"
                "升级中止：向升级设备写入命令失败。\n",
                "向升级设备写入命令失败。", "verified", true, sim::Mode::bootloader, 36}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
  // A wrong number of arguments is refused before USB is touched, but a single unknown option only
  // after a context has been created.
  bool usbStarted;
};

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, AreRefused) {
  Sandbox box;
  sim::Bus bus = box.keyboard(35);
  ToolResult result = box.run(GetParam().args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, std::string(GetParam().message) + "\n");
  EXPECT_EQ(bus.resources().contextsCreated, GetParam().usbStarted ? 1u : 0u);
  // Holds for both kinds of row: a context that was created must also be ended on the way out
  // through an error.
  EXPECT_EQ(bus.resources().contextsEnded, bus.resources().contextsCreated);
  // An empty snapshot means that not even the lock file or its folders were made.
  EXPECT_TRUE(box.snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Arguments,
                         ::testing::Values(ArgumentCase{"None", {}, "请使用更新脚本或 --status。", false},
                                           ArgumentCase{"Two", {"--status", "--update"}, "请使用更新脚本或 --status。", false},
                                           ArgumentCase{"Unknown", {"--upgrade"}, "未知选项。", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpgradeCli, CheckPackageAcceptsOnlyTheExactPackageAndNeverStartsUsb) {
  auto shortPackage = sim::package();
  shortPackage.pop_back();
  auto flipped = sim::package();
  // Keeps the length and changes one bit, so unlike the shortened package it can be caught only by
  // looking at the contents.
  flipped[1000] ^= 1;
  for (const auto* package : {&shortPackage, &flipped}) {
    Sandbox box(package);
    sim::Bus bus = box.keyboard(35);
    ToolResult result = box.run({"--check-package"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "固件校验失败。\n");
    EXPECT_EQ(bus.resources().contextsCreated, 0u);
    // The upgrade refuses the same package before it takes the lock.
    EXPECT_EQ(box.update().err, "请使用升级包中配套的 Velto v1.0 固件。\n");
    // Covers both runs above, the check and the refused upgrade.
    EXPECT_TRUE(box.snapshot().empty());
  }
  // No keyboard is added to this sandbox, so the check has to succeed without one.
  Sandbox box;
  ToolResult result = box.run({"--check-package"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Velto v1.0 固件完整性校验通过。\n");
}

TEST(UpgradeCli, APackageThatIsAFifoIsRefusedWithoutWaiting) {
  Sandbox box;
  sim::Bus bus = box.keyboard(35);
  const fs::path package = box.tool().parent_path() / "Velto-firmware.bin";
  // The name must be free before a FIFO can take it.
  fs::remove(package);
  // Opening a FIFO for reading normally waits for a writer, and runTool polls without a time
  // limit. The trap lets the test tell a tool that got stuck from one that refused the file.
  firmware::testing::FifoTrap fifo(package);
  EXPECT_EQ(box.run({"--check-package"}).err, "固件校验失败。\n");
  EXPECT_EQ(box.update().err, "请使用升级包中配套的 Velto v1.0 固件。\n");
  EXPECT_FALSE(fifo.blocked());
  EXPECT_TRUE(box.snapshot().empty());
}

TEST(UpgradeCli, StatusOnlyReadsAndIgnoresAJournal) {
  Sandbox box;
  sim::Bus bus = box.keyboard(34);
  // With this journal, --update would offer a recovery. --status has to report the revision as if
  // the journal were not there.
  box.writeJournal(box.upgradeFolder(), journalRecord(kId, sim::revisionImage(34), "writing"), sim::revisionImage(34));
  auto files = box.snapshot();
  ToolResult result = box.run({"--status"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "旧版固件（内部修订 1.34） · USB 1.1（只读）\n");
  EXPECT_FALSE(result.readTerminal);
  // Equal snapshots show that the journal and its backup were left alone and that no lock file
  // appeared.
  EXPECT_EQ(box.snapshot(), files);
  EXPECT_EQ(bus.status().counters.count("bootSwitch"), 0u);
}

TEST(UpgradeCli, ASecondUpgradeWhileTheLockIsHeldFailsAtOnce) {
  Sandbox box;
  sim::Bus bus = box.keyboard(35);
  fs::create_directories(box.sharedFolder());
  int held = ::open((box.sharedFolder() / "upgrade.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // flock ties the lock to this open of the file, so the tool's own open of the same path
  // conflicts with it. The descriptor must stay open until the tool has ended, because closing it
  // releases the lock.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ToolResult result = box.update();
  ::close(held);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "已有另一个 Velto 升级程序正在运行。\n");
  EXPECT_FALSE(result.readTerminal);
  // The lock comes before any USB identity query, so a second upgrade cannot disturb the keyboard
  // the first one is writing.
  EXPECT_EQ(bus.status().counters.count("identityQuery"), 0u);
}

// Journals the upgrade refuses to act on; nothing is changed by the refusal.
struct BadJournal {
  const char* name;
  // Starts from a valid journal and backup. It may change files directly or alter the record,
  // which the test then writes back to the journal; setting the record to null prevents that
  // write.
  std::function<void(const Sandbox&, nlohmann::json&)> edit;
  const char* message;
  // A FIFO takes the place of this file of the upgrade folder.
  std::optional<std::string> fifo = std::nullopt;
};

class JournalValidity : public ::testing::TestWithParam<BadJournal> {};

TEST_P(JournalValidity, RefusesTheJournal) {
  Sandbox box;
  sim::Bus bus = box.keyboard(35);
  nlohmann::json record = journalRecord(kId, sim::revisionImage(35), "writing");
  box.writeJournal(box.upgradeFolder(), record, sim::revisionImage(35));
  GetParam().edit(box, record);
  // Opening the stream truncates the journal, so whatever an edit wrote there survives only if it
  // also set the record to null.
  if (!record.is_null()) std::ofstream(box.journal()) << record.dump();
  // Declared out here so that the trap lives until the tool has run and blocked() has been asked.
  std::optional<firmware::testing::FifoTrap> fifo;
  if (GetParam().fifo) {
    fs::remove(box.upgradeFolder() / *GetParam().fifo);
    fifo.emplace(box.upgradeFolder() / *GetParam().fifo);
  }
  // Taken after the edit and the FIFO, so the damage done on purpose is part of the expected
  // state.
  auto files = box.snapshot();

  // RECOVER is the right answer to a recovery prompt, so the refusal cannot be put down to what
  // was typed. The line must even remain unread, as the journal is rejected before any question.
  ToolResult result = box.update("RECOVER");

  if (fifo) {
    EXPECT_FALSE(fifo->blocked());
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(GetParam().message) + "\n");
  EXPECT_FALSE(result.readTerminal);
  auto after = box.snapshot();
  // Only the lock and its folders may be new.
  for (const char* made : {"R63 AI/", "R63 AI/Firmware Backups/", "R63 AI/Firmware Backups/upgrade.lock"}) {
    // Entries that existed beforehand stay in the comparison. JournalsInBothFolders fills the
    // shared folder itself, and losing that folder must still fail the test.
    if (!files.contains(made)) after.erase(made);
  }
  EXPECT_EQ(after, files);
  EXPECT_EQ(bus.flash(), sim::revisionImage(35));
}

INSTANTIATE_TEST_SUITE_P(
    Table, JournalValidity,
    ::testing::Values(
        BadJournal{"NotJson", [](const Sandbox& box, nlohmann::json& record) {
                     // Null keeps the test from replacing the broken text below with a valid
                     // record.
                     record = nullptr;
                     std::ofstream(box.journal()) << "{\"id\":";
                   }, "未完成的恢复记录格式异常。"},
        BadJournal{"JsonArray", [](const Sandbox&, nlohmann::json& record) { record = nlohmann::json::array({record}); },
                   "未完成的恢复记录格式异常。"},
        // A FIFO would hold the tool, and the lock with it, until someone wrote to it.
        BadJournal{"JournalAFifo", [](const Sandbox&, nlohmann::json& record) { record = nullptr; },
                   "未完成的恢复记录格式异常。", "active.json"},
        BadJournal{"LowerCaseId", [](const Sandbox& box, nlohmann::json& record) {
                     std::string lower = "0f3c2a4b-5d6e-4f70-8192-a3b4c5d6e7f8";
                     // The backup folder is renamed along with the id, so the letter case is the
                     // only thing wrong and not a missing backup.
                     fs::rename(box.upgradeFolder() / kId, box.upgradeFolder() / lower);
                     record["id"] = lower;
                   }, "恢复记录损坏。"},
        BadJournal{"IdInBraces", [](const Sandbox&, nlohmann::json& record) { record["id"] = std::string("{") + kId + "}"; },
                   "恢复记录损坏。"},
        BadJournal{"IdAPath", [](const Sandbox&, nlohmann::json& record) { record["id"] = "../../R63 AI"; }, "恢复记录损坏。"},
        BadJournal{"NoPort", [](const Sandbox&, nlohmann::json& record) { record.erase("port"); }, "恢复记录缺少物理端口。"},
        BadJournal{"PortANumber", [](const Sandbox&, nlohmann::json& record) { record["port"] = 11; }, "恢复记录缺少物理端口。"},
        BadJournal{"BackupOfAnotherKeyboard", [](const Sandbox& box, nlohmann::json&) {
                     // A well-formed image of the same revision that differs from the one the
                     // record was made from, so checking the revision alone would not reject it.
                     auto other = sim::revisionImage(35, 2);
                     std::ofstream(box.upgradeFolder() / kId / "before.bin", std::ios::binary)
                         .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
                   }, "无法验证这把键盘的独立备份。"},
        BadJournal{"BackupMissing", [](const Sandbox& box, nlohmann::json&) { fs::remove(box.upgradeFolder() / kId / "before.bin"); },
                   "无法验证这把键盘的独立备份。"},
        BadJournal{"BackupAFifo", [](const Sandbox&, nlohmann::json&) {}, "无法验证这把键盘的独立备份。",
                   std::string(kId) + "/before.bin"},
        BadJournal{"BackupOfTheNewFirmware", [](const Sandbox& box, nlohmann::json& record) {
                     // Record and backup are built from the same image and agree with each other.
                     // What is wrong is the content: a backup of 36 holds the new firmware rather
                     // than the one from before the upgrade.
                     auto image = sim::revisionImage(36);
                     box.writeJournal(box.upgradeFolder(), journalRecord(kId, image, "writing"), image);
                     // Replaced as well, because the test writes the record back after the edit
                     // and would otherwise restore the one for 35.
                     record = journalRecord(kId, image, "writing");
                   }, "无法验证这把键盘的独立备份。"},
        BadJournal{"To33", [](const Sandbox&, nlohmann::json& record) { record["to"] = 33; }, "恢复记录属于另一版本的升级器。"},
        BadJournal{"To37", [](const Sandbox&, nlohmann::json& record) { record["to"] = 37; }, "恢复记录属于另一版本的升级器。"},
        // 2^32 + 36: no revision, whatever it would wrap to.
        BadJournal{"ToBeyondAnyRevision", [](const Sandbox&, nlohmann::json& record) { record["to"] = 4294967332; },
                   "恢复记录属于另一版本的升级器。"},
        BadJournal{"ToAText", [](const Sandbox&, nlohmann::json& record) { record["to"] = "36"; }, "恢复记录属于另一版本的升级器。"},
        BadJournal{"JournalsInBothFolders", [](const Sandbox& box, nlohmann::json& record) {
                     box.writeJournal(box.sharedFolder(), record, sim::revisionImage(35));
                   }, "检测到两条未完成记录，请保留两套备份。"}),
    [](const auto& info) { return std::string(info.param.name); });

// What "--update" does with the journal an interrupted run left.
struct ResumeCase {
  const char* name;
  std::string phase;
  int backupRevision;
  std::function<void(sim::KeyboardOptions&)> keyboard;
  // An empty value removes the field from the record, as in a journal that names no target.
  std::optional<int> to = 36;
  const char* answer = "RECOVER";
  int status = 0;
  std::string out;
  std::string err;
  // Read only when status is 0; after a refusal or a cancellation the flash is compared with its
  // state before the run.
  int finalRevision = 0;
  // The flash holds the new pages from here up: a write that stopped halfway.
  std::optional<std::size_t> firstNewPage = std::nullopt;
};

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, FollowsTheJournal) {
  const ResumeCase& row = GetParam();
  Sandbox box;
  sim::KeyboardOptions options;
  row.keyboard(options);
  sim::Bus bus = box.keyboard(options);
  auto backup = sim::revisionImage(row.backupRevision);
  // Must come before flashBefore is taken, so that a declined recovery is held to the mixed flash
  // and not to a complete image.
  if (row.firstNewPage) bus.setFlash(mixedFlash(row.backupRevision, 36, *row.firstNewPage));
  nlohmann::json record = journalRecord(kId, backup, row.phase);
  if (row.to) record["to"] = *row.to; else record.erase("to");
  box.writeJournal(box.upgradeFolder(), record, backup);
  auto flashBefore = bus.flash();

  ToolResult result = box.update(row.answer);

  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(result.out, row.out);
  EXPECT_EQ(result.err, row.err);
  // The backup has to outlast both outcomes, even a successful recovery that deletes the journal.
  EXPECT_EQ(readBytes(box.upgradeFolder() / kId / "before.bin"), backup);
  if (row.status == 0) {
    EXPECT_FALSE(fs::exists(box.journal()));
    EXPECT_EQ(bus.status().mode, sim::Mode::application);
    EXPECT_EQ(bus.flash(), sim::revisionImage(row.finalRevision));
  } else {
    // A run that ends without recovering leaves the record as it was, so the next one can offer
    // the recovery again.
    EXPECT_EQ(nlohmann::json::parse(readBytes(box.journal())), record);
    EXPECT_EQ(bus.flash(), flashBefore);
  }
}

auto at(int revision) {
  return [revision](sim::KeyboardOptions& options) { options.revision = revision; };
}
// A keyboard whose write stopped halfway: only the bootloader can run.
auto halfWritten(int from) {
  return [from](sim::KeyboardOptions& options) {
    options.revision = from;
    options.startInBootloader = true;
  };
}

// The first text is for a keyboard found in its bootloader, the second for one whose application
// still runs. Both lead to the same RECOVER prompt.
const std::string kStillInBootloader = "键盘仍在升级模式，准备从本机备份恢复写前的固件。\n";
const std::string kFoundJournal = "发现未完成的升级记录，将校验并恢复写前的固件。\n";

// The outcome depends on the phase, the running revision, the backup and the target. A "verified"
// journal with the target running is closed without a question, which the empty answers show,
// since an empty line would cancel a prompt. The backup's revision running leads to a recovery,
// unless the phase is "restored". OtherRevision runs 34, neither its backup's 35 nor its target
// 36, and is refused. VerifiedOldJournalAnd34 names no target, so 34 over a backup of 33 counts as
// finished.
INSTANTIATE_TEST_SUITE_P(
    StateTable, Resume,
    ::testing::Values(
        ResumeCase{"InBootloaderRollsBack", "writing", 35, halfWritten(35), 36, "RECOVER", 0,
                   kStillInBootloader + kRecoverPrompt + "已恢复并确认：" + releaseName(35) + "\n", "", 35, 0x5000},
        ResumeCase{"InBootloaderDeclined", "writing", 34, halfWritten(34), 36, "", 1,
                   kStillInBootloader + kRecoverPrompt, "已取消。\n", 0, 0x9000},
        ResumeCase{"VerifiedAnd36", "verified", 35, at(36), 36, "", 0,
                   "已确认上次升级完成：" + releaseName(36) + "\n", "", 36},
        ResumeCase{"VerifiedOldJournalAnd34", "verified", 33, at(34), std::nullopt, "", 0,
                   "已确认上次升级完成：" + releaseName(34) + "\n", "", 34},
        ResumeCase{"RestoredAndOldRevision", "restored", 34, at(34), 36, "", 0,
                   "已确认上次恢复完成：" + releaseName(34) + "\n", "", 34},
        ResumeCase{"WritingAndOldRevision", "writing", 35, at(35), 36, "RECOVER", 0,
                   kFoundJournal + kRecoverPrompt + "已恢复并确认：" + releaseName(35) + "\n", "", 35},
        ResumeCase{"VerifiedAndOldRevision", "verified", 33, at(33), 36, " recover", 0,
                   kFoundJournal + kRecoverPrompt + "已恢复并确认：" + releaseName(33) + "\n", "", 33},
        ResumeCase{"WritingAndOldRevisionDeclined", "writing", 35, at(35), 36, "UPDATE", 1,
                   kFoundJournal + kRecoverPrompt, "已取消。\n"},
        // The write was cut after its last page: unverified, so rolled back.
        ResumeCase{"WritingAnd36", "writing", 35, at(36), 36, "RECOVER", 0,
                   kFoundJournal + kRecoverPrompt + "已恢复并确认：" + releaseName(35) + "\n", "", 35},
        ResumeCase{"WritingAnd36ForAnotherTarget", "writing", 35, at(36), 35, "RECOVER", 1, "", "恢复记录与当前固件不符。\n"},
        ResumeCase{"OtherRevision", "verified", 35, at(34), 36, "RECOVER", 1, "", "恢复记录与当前固件不符。\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::testing
