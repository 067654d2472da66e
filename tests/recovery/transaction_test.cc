// The recovery task end to end in-process: the new recovery, its refusals and
// its in-run rollback, and every row of the resume decisions, against the
// simulated keyboard on virtual time.
#include <gtest/gtest.h>

#include <functional>

#include <uuid/uuid.h>

#include "firmware/testing/fifo_trap.h"
#include "firmware/transport/image.h"
#include "tests/recovery/recovery_fixture.h"

namespace velto::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// The alert titles are compared in full, and `kPressPrompt` must match a whole status text, so a
// change of wording in the recovery has to be repeated here.
constexpr const char* kDone = "恢复完成";
constexpr const char* kRolledBack = "已回退";
constexpr const char* kFailed = "恢复暂未完成";
constexpr const char* kPressPrompt = "请按住下排最右 Fn，再按上排最左键，松手后继续核对。";
// Byte offsets of row 0, column 1 in a keymap of two-byte keycodes with 24 bytes to a layer: 1 *
// 24 + 2 = 26 on layer 1 and 3 * 24 + 2 = 74 on layer 3.
constexpr std::size_t kFnLayer1 = 26;
constexpr std::size_t kFnLayer3 = 74;

// Where the program ends and the region the recovery must keep begins. Anything but 35 gets the
// boundary of 36, so it is meaningful for these two revisions only.
std::size_t boundaryOf(int revision) { return revision == 35 ? 0x9F00 : 0xA200; }

// Keycodes are stored high byte first: 7E 00 at `offset` gives 0x7E00. The caller keeps `offset +
// 1` inside the keymap; nothing is checked here.
std::uint16_t keyAt(const Bytes& keymap, std::size_t offset) {
  return static_cast<std::uint16_t>(keymap[offset] << 8 | keymap[offset + 1]);
}

// Helpers for what a run finds on disk and what it leaves there. The journal and the receipt in
// the backup folder are separate files that start out with the same record, so a test can make
// them disagree and check each on its own.
class TransactionTest : public RecoveryFixture {
 protected:
  // A recovery with consent given, from the approved default source.
  int newRecovery(ScriptedUi& ui, const Bytes& source = sim::factoryImage()) {
    // The source has to be in place before the run looks for it. Unless the test queues answers,
    // ScriptedUi returns 0, the first button, for each alert, and that is the consent.
    writeFile(defaultSource(), source);
    return recover(ui);
  }

  // The only backup folder; fails the test when there is not exactly one.
  fs::path backup() {
    // The count is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value. With no folder the caller gets an empty path and goes on, with the failure already
    // recorded.
    const auto folders = backupFolders();
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? fs::path() : folders.front();
  }

  // Works for the journal and for a receipt alike. A record that is not an object, or has no
  // phase, gives "", which equals none of the phases the tests expect; a phase that is not a
  // string throws instead.
  std::string phaseOf(const fs::path& file) {
    const Json record = readJson(file);
    return record.is_object() ? record.value("phase", "") : "";
  }

  // The whole map is compared first. The two keys are then checked against a literal as well, so
  // the check on them does not rest on the simulator's own idea of the factory map.
  void expectFactoryKeymap(sim::Bus& bus) {
    const Bytes keymap = bus.keymap();
    EXPECT_EQ(keymap, sim::factoryKeymap());
    EXPECT_EQ(keyAt(keymap, kFnLayer1), 0x7E00);
    EXPECT_EQ(keyAt(keymap, kFnLayer3), 0x7E00);
  }

  // What an earlier run left: "before.bin" of a keyboard at `origin` and its
  // journal in `phase`, aimed at the factory image.
  Json leaveJournal(int origin, const std::string& phase, const std::string& id = newId()) {
    // `before` is the digest of the very bytes saved as before.bin, so the record is consistent
    // until a test changes it. `origin` describes the interrupted run and need not be the revision
    // now on the bus.
    const Bytes before = sim::revisionImage(origin);
    Json record = {{"id", id},
                   {"port", "1.1"},
                   {"from", origin},
                   {"before", firmware::digest(before)},
                   {"target", firmware::digest(sim::factoryImage())},
                   {"范围", "厂家主控程序和已核准的五层键位"},
                   {"时间", 1.7e9},
                   {"phase", phase}};
    // The id doubles as the name of the backup folder. Receipt and journal get identical records;
    // a test that needs them to differ overwrites one of them afterwards.
    writeFile(root() / id / "before.bin", before);
    writeJson(root() / id / "receipt.json", record);
    writeJson(journal(), record);
    return record;
  }

  // Upper case matters: JournalChecks shows the same id in lower case being refused. The buffer
  // holds the 36 characters of the text form and the terminating null.
  static std::string newId() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
  }
};

class NewRecovery : public TransactionTest, public ::testing::WithParamInterface<int> {};

TEST_P(NewRecovery, WritesTheFactoryProgramAndKeepsThePreservedRegion) {
  const int revision = GetParam();
  // The bus is created first and outlives the run, so flash, keymap, counters and open handles can
  // still be inspected when `recover` has returned.
  sim::Bus bus = makeBus({keyboard(revision)});
  ScriptedUi ui;
  EXPECT_EQ(newRecovery(ui), 0);

  const Bytes flash = bus.flash();
  const Bytes before = sim::revisionImage(revision);
  const Bytes factory = sim::factoryImage();
  const std::size_t boundary = boundaryOf(revision);
  // The flash ends up as a mix of two images split at the boundary. For revision 35 the first
  // 0x9F00 bytes, 159 pages of 256, come from the factory image and the rest is still what the
  // keyboard held before; for 36 the split is at 0xA200, after 162 pages.
  EXPECT_TRUE(std::equal(factory.begin(), factory.begin() + boundary, flash.begin()));
  EXPECT_TRUE(std::equal(before.begin() + boundary, before.end(), flash.begin() + boundary));
  expectFactoryKeymap(bus);
  EXPECT_EQ(bus.status().mode, sim::Mode::application);

  const fs::path folder = backup();
  // The backup is the full image from before the write, program and preserved region together,
  // which is what a rollback needs.
  EXPECT_EQ(readBytes(folder / "before.bin"), before);
  EXPECT_EQ(phaseOf(folder / "receipt.json"), "complete");
  const Json receipt = readJson(folder / "receipt.json");
  EXPECT_EQ(receipt["id"], folder.filename().string());
  EXPECT_EQ(receipt["port"], "1.1");
  EXPECT_EQ(receipt["from"], revision);
  EXPECT_EQ(receipt["target"], firmware::digest(factory));
  // A journal on disk means an unfinished recovery. If it stayed after success, the next run would
  // offer to resume instead of starting a new one.
  EXPECT_FALSE(fs::exists(journal()));
  // The folder is open to its owner only. The mask drops the set-id and sticky bits, so just the
  // read, write and execute bits are compared.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Two alerts: the consent and the result. It is an ASSERT because `last()` takes the back of the
  // vector, which is undefined when no alert was shown.
  ASSERT_EQ(ui.alerts.size(), 2u);
  EXPECT_EQ(ui.last().message, kDone);
  EXPECT_EQ(ui.last().informative, "厂家主控和五层键位已通过回读。\n本机备份：" + folder.string());
  // The full list in order, so a skipped, repeated or reordered step fails here even if the flash
  // comes out right.
  EXPECT_EQ(ui.statuses, (std::vector<std::string>{"正在检查键盘和独立备份…",
                                                    "正在进入引导器并双读主控，请保持供电…",
                                                    "正在恢复主控程序并逐页回读…",
                                                    "正在核对厂家 VIA 和五层键位…"}));
  EXPECT_FALSE(ui.progressVisible);
  // The run has to give back its USB references and close its handles by itself; the test does no
  // cleanup for it before this check.
  EXPECT_EQ(bus.resources().referencesHeld(), 0u);
  EXPECT_EQ(bus.resources().handlesOpen(), 0u);
}

// Both revisions are run because their boundaries differ: a boundary fixed at either value would
// pass one run and damage the preserved region or leave old program pages in the other.
INSTANTIATE_TEST_SUITE_P(Revisions, NewRecovery, ::testing::Values(35, 36));

// On a real system the restarted keyboard's hidraw node and its access come
// after its USB device; the keymap step waits for them.
TEST_F(TransactionTest, KeymapStepWaitsForTheInterfaceOfTheRestartedKeyboard) {
  sim::KeyboardOptions late = keyboard(36);
  // Both delays count from the arrival of the USB device, so between 2 s and 4 s the node exists
  // but cannot be opened yet. A wait that ended at the node's appearance would fail here. The time
  // is virtual and costs the test nothing.
  late.delays.hidraw = std::chrono::seconds(2);
  late.delays.hidrawAccess = std::chrono::seconds(4);
  sim::Bus bus = makeBus({late});
  ScriptedUi ui;
  EXPECT_EQ(newRecovery(ui), 0);
  EXPECT_EQ(ui.last().message, kDone) << ui.last().informative;
  expectFactoryKeymap(bus);
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(TransactionTest, RevisionOutsideTheOptimizedBuildsIsRefusedBeforeTheSwitch) {
  sim::Bus bus = makeBus({keyboard(34)});
  ScriptedUi ui;
  // Status 0 although the recovery is refused: the alert carries the result. Status 1 is expected
  // in one place in these tests, when the chosen source does not match.
  EXPECT_EQ(newRecovery(ui), 0);
  EXPECT_EQ(ui.last().message, kFailed);
  EXPECT_EQ(ui.last().informative, "恢复记录来自未核准的主控版本。");
  // The revision is judged while the keyboard still runs its application, so a refused keyboard
  // never leaves it, and no backup folder is created either.
  EXPECT_EQ(bus.status().counters.count("bootSwitch"), 0u);
  EXPECT_EQ(bus.flash(), sim::revisionImage(34));
  EXPECT_TRUE(backupFolders().empty());
}

TEST_F(TransactionTest, AnotherKeyboardsSourceIsRefusedAndTheKeyboardRestartsUnchanged) {
  sim::Bus bus = makeBus({keyboard(35)});
  ScriptedUi ui;
  // A factory image made for the next serial number. It is a valid source in itself but belongs to
  // another keyboard, so its preserved region differs from the one in this keyboard's flash.
  EXPECT_EQ(newRecovery(ui, sim::factoryImage(sim::kDefaultSerial + 1)), 0);
  EXPECT_EQ(ui.last().message, kFailed);
  EXPECT_EQ(ui.last().informative, "这份备份与本机的保留区域不匹配。请使用同一把键盘最初导出的备份。");
  // Unlike a wrong revision, this shows only after the flash has been read in the bootloader. The
  // keyboard must therefore be told to leave it once, or it would stay there although nothing was
  // written.
  EXPECT_EQ(bus.status().counters.count("leave"), 1u);
  EXPECT_EQ(bus.status().counters.count("writePage"), 0u);
  EXPECT_EQ(bus.flash(), sim::revisionImage(35));
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(TransactionTest, SourceChangedOnDiskAfterApprovalIsRefused) {
  sim::Bus bus = makeBus({keyboard(35)});
  const fs::path chosen = top_ / "chosen.bin";
  writeFile(chosen, sim::factoryImage());
  ScriptedUi ui;
  ui.chosen = chosen;
  // `onAlert` runs before the alert is answered, so the file changes while the question is on
  // screen: after it was approved and before consent is given. The test on the message keeps the
  // later result alert from rewriting the file again.
  ui.onAlert = [&](const std::string& message) {
    if (message != "恢复这把键盘的厂家主控和键位？") return;
    Bytes changed = sim::factoryImage();
    // Flipping all bits of one byte is sure to change it, whatever it was. The size stays the
    // same, so a check of the length alone would miss it.
    changed[0x100] ^= 0xFF;
    writeFile(chosen, changed);
  };
  EXPECT_EQ(recover(ui), 0);
  EXPECT_EQ(ui.last().message, kFailed);
  EXPECT_EQ(ui.last().informative, "请选择优化版原厂完整主控备份。");
  // The source is read again after consent and refused before the keyboard is asked anything.
  EXPECT_EQ(bus.status().counters.count("identityQuery"), 0u);
  EXPECT_TRUE(backupFolders().empty());
}

TEST_F(TransactionTest, WriteFailureIsRolledBackInTheSameRun) {
  sim::Bus bus = makeBus({keyboard(36)});
  // The fault is set for the twentieth matching bootloader transfer. By then the backup has been
  // made, which is why the run ends in a rollback and not in a plain refusal.
  bus.arm({sim::FaultKind::fail, sim::Channel::bootloader, 20, 0x6A});
  ScriptedUi ui;
  EXPECT_EQ(newRecovery(ui), 0);
  const fs::path folder = backup();
  // The alert still says the recovery failed and gives the write error, even though the rollback
  // succeeded. `kRolledBack` is the title when a resumed run does the rollback.
  EXPECT_EQ(ui.last().message, kFailed);
  EXPECT_EQ(ui.last().informative, "向升级设备写入命令失败。\n本机备份：" + folder.string());
  EXPECT_EQ(phaseOf(folder / "receipt.json"), "rolled-back");
  // A finished rollback leaves nothing to resume, so the journal goes; the receipt keeps the
  // outcome.
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(bus.flash(), sim::revisionImage(36));
  EXPECT_EQ(bus.status().mode, sim::Mode::application);
  EXPECT_EQ(ui.statuses.back(), "主控校验未通过，正在恢复刚才备份的 Velto…");
}

TEST_F(TransactionTest, SecondRunWhileTheLockIsHeldFailsAtOnce) {
  sim::Bus bus = makeBus({keyboard(35)});
  // The lock is taken in this folder, so the folder must exist first. The lock object is a named
  // local and lives past the run below.
  firmware::mkdirPrivate(data_ / "R63 AI" / "Firmware Backups");
  firmware::OperationLock held(data_ / "R63 AI" / "Firmware Backups", "busy");
  // flock locks belong to the open file; a second open in this process
  // competes like another process would.
  ScriptedUi ui;
  EXPECT_EQ(newRecovery(ui), 0);
  EXPECT_EQ(ui.last().informative, "另一个主控更新程序正在运行。");
  // The recovery's own folder does not exist, so the lock is tried before anything is written for
  // the new run.
  EXPECT_FALSE(fs::exists(root()));
}

// An upgrade journal the recovery cannot even look at counts as present, as
// it does for the upgrade itself: refused before the keyboard is touched.
TEST_F(TransactionTest, UnfinishedUpgradeJournalRefuses) {
  struct Case {
    const char* name;
    const char* folder;
    // Runs after the journal is written and makes its folder unreadable or unreachable; the first
    // two rows leave it in plain sight.
    std::function<void(const fs::path& journalFolder)> hide;
  };
  const std::vector<Case> cases = {
      {"in the shared folder", "R63 AI", [](const fs::path&) {}},
      {"in the upgrade folder", "Velto", [](const fs::path&) {}},
      // Unreadable to its owner (root looks inside anyway and finds the journal).
      {"in an unreadable upgrade folder", "Velto",
       [](const fs::path& folder) { fs::permissions(folder, fs::perms::none); }},
      {"behind an upgrade folder that loops", "Velto",
       [](const fs::path& folder) {
         // The link's target is its own name, relative to its own parent, so resolving it leads
         // back to itself until the system gives up. Looking for the journal then gives an error,
         // not a plain "not found", and the recovery must not take that for absence.
         fs::remove_all(folder);
         fs::create_directory_symlink(folder.filename(), folder);
       }},
  };
  for (const Case& c : cases) {
    // This state belongs to the process and would carry over from the previous row, so each row
    // starts from a fresh value.
    firmware::recoveryState() = firmware::RecoveryState{};
    sim::Bus bus = makeBus({keyboard(35)});
    const fs::path folder = data_ / c.folder / "Firmware Backups";
    writeJson(folder / "active.json", Json::object());
    c.hide(folder);
    ScriptedUi ui;
    EXPECT_EQ(newRecovery(ui), 0);
    EXPECT_EQ(ui.last().informative, "上一次主控升级尚未结束。请先在主控更新工具中完成恢复。") << c.name;
    EXPECT_EQ(bus.status().counters.count("identityQuery"), 0u) << c.name;
    EXPECT_FALSE(fs::exists(root())) << c.name;
    std::error_code ignored;  // a looping folder has no permissions to give back
    // Without its permissions back, the unreadable folder could not be listed and the `remove_all`
    // below would throw.
    fs::permissions(folder, fs::perms::owner_all, ignored);
    fs::remove_all(data_);
  }
}

// Every file the recovery reads may be a FIFO. Each is looked at without
// waiting for a writer, and taken as a file of its kind that cannot be read:
// a factory source that is not approved, a journal or backup that is refused,
// a receipt that is passed over.
TEST_F(TransactionTest, AFifoWhereAFileIsExpectedIsNeverWaitedFor) {
  struct Case {
    const char* name;
    sim::KeyboardOptions keyboard;
    // Leaves what the run starts from; answers where the FIFO goes.
    std::function<fs::path(ScriptedUi&)> place;
    // What `recover` returns. A source picked in the chooser that cannot be read gives 1; the
    // other rows end with 0.
    int status;
    std::string message;      // the last alert, "" for none
    std::string informative;  // its first line
  };
  // The receipt row needs a keyboard that already runs the factory program: with the journal at
  // "factory-verified" only the keymap step is left, so the run can finish without a usable
  // receipt.
  sim::KeyboardOptions factoryKeyboard = keyboard(35);
  factoryKeyboard.factory = true;
  const std::vector<Case> cases = {
      {"default factory source", keyboard(35), [this](ScriptedUi&) { return defaultSource(); }, 0, "", ""},
      {"chosen factory source", keyboard(35),
       [this](ScriptedUi& ui) { return *(ui.chosen = top_ / "chosen.bin"); }, 1, "备份不匹配",
       "请选择这把优化版键盘的原厂完整主控备份。"},
      {"recovery journal", keyboard(35), [this](ScriptedUi&) { return journal(); }, 0, kFailed,
       "未完成记录无法读取。"},
      {"backup of the keyboard", keyboard(35),
       [this](ScriptedUi&) { return root() / leaveJournal(35, "writing")["id"].get<std::string>() / "before.bin"; }, 0, kFailed,
       "中断前的独立备份验证失败。"},
      {"receipt", factoryKeyboard,
       [this](ScriptedUi&) { return root() / leaveJournal(35, "factory-verified")["id"].get<std::string>() / "receipt.json"; }, 0,
       kDone, "厂家主控和五层键位已通过回读。"},
  };
  for (const Case& c : cases) {
    firmware::recoveryState() = firmware::RecoveryState{};
    sim::Bus bus = makeBus({c.keyboard});
    ScriptedUi ui;
    // `place` runs first because it may write a complete journal and backup. Only then is the one
    // file removed and replaced by the FIFO, so everything around it is valid.
    const fs::path where = c.place(ui);
    // Some rows write nothing beforehand, so the parent folder may not exist yet.
    fs::create_directories(where.parent_path());
    fs::remove(where);
    firmware::testing::FifoTrap fifo(where);

    EXPECT_EQ(recover(ui), c.status) << c.name;

    EXPECT_FALSE(fifo.blocked()) << c.name;
    // In the row of the default source `chosen` stays empty, so no other file is offered in its
    // place and the run ends without an alert.
    if (c.message.empty()) {
      EXPECT_TRUE(ui.alerts.empty()) << c.name;
    } else {
      ASSERT_FALSE(ui.alerts.empty()) << c.name;
      EXPECT_EQ(ui.last().message, c.message) << c.name;
      // The path of the backup may follow on a second line. With no line break `find` gives npos
      // and `substr` returns the whole text, so both forms work.
      EXPECT_EQ(ui.last().informative.substr(0, ui.last().informative.find('\n')), c.informative) << c.name;
    }
    // The next row must not find this row's journal. The chosen file lies beside the data folder
    // and is removed separately.
    fs::remove_all(data_);
    fs::remove(top_ / "chosen.bin");
  }
}

// One row of the resume decisions: what the keyboard is doing, what the
// journal says, and how the run ends.
struct ResumeCase {
  // Also the name of the generated test, so it must be unique and made of characters gtest accepts
  // there, such as letters and digits.
  const char* name;
  // The revision that before.bin and `from` record. The keyboard may run another one:
  // AnotherRevisionRunning has 35 here and 36 on the bus.
  int origin;
  std::string phase;
  sim::KeyboardOptions keyboard;
  std::string message;      // final alert
  std::string informative;  // its first line
  Bytes flashAfter;
  std::string receiptAfter;  // "" when unchanged from `phase`
  // True for exactly the rows that end in `kFailed`: an undecided recovery keeps its journal so
  // that it can be taken up again.
  bool journalRemains;
};

// A keyboard found in the bootloader. With `factory` set its flash already holds the target;
// without it, the old firmware of `revision`.
sim::KeyboardOptions inBootloader(int revision, bool factory = false) {
  sim::KeyboardOptions options;
  options.revision = revision;
  options.factory = factory;
  options.startInBootloader = true;
  return options;
}
// The same two choices for a keyboard whose application is running. No key press is scheduled, so
// a run that waits for one times out.
sim::KeyboardOptions running(int revision, bool factory = false) {
  sim::KeyboardOptions options;
  options.revision = revision;
  options.factory = factory;
  return options;
}
// The press comes after 5 s, well inside the wait of at least 75 s that the test without a press
// measures.
sim::KeyboardOptions pressingTheKeys() {
  sim::KeyboardOptions options = running(35, true);
  options.pressBootKeyAfter = std::chrono::seconds(5);
  return options;
}

class Resume : public TransactionTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, FollowsTheDecisionTable) {
  const ResumeCase& c = GetParam();
  sim::Bus bus = makeBus({c.keyboard});
  // The journal is written after the keyboard is set up but independently of it; rows that combine
  // the two in contradictory ways are intended.
  const Json record = leaveJournal(c.origin, c.phase);
  const fs::path folder = root() / record["id"].get<std::string>();

  ScriptedUi ui;
  EXPECT_EQ(recover(ui), 0);
  // The offer to resume and the result. ASSERT, because the next line indexes the vector.
  ASSERT_EQ(ui.alerts.size(), 2u);
  EXPECT_EQ(ui.alerts[0].message, "继续上次恢复？");
  EXPECT_EQ(ui.last().message, c.message);
  const std::string informative = ui.last().informative;
  EXPECT_EQ(informative.substr(0, informative.find('\n')), c.informative);
  // The user is told where the backup is in every outcome, failures included.
  EXPECT_NE(informative.find("\n本机备份：" + folder.string()), std::string::npos);
  EXPECT_EQ(bus.flash(), c.flashAfter);
  EXPECT_EQ(phaseOf(folder / "receipt.json"), c.receiptAfter.empty() ? c.phase : c.receiptAfter);
  EXPECT_EQ(fs::exists(journal()), c.journalRemains);
  // before.bin is what a rollback is written from, so no outcome may alter it.
  EXPECT_EQ(readBytes(folder / "before.bin"), sim::revisionImage(c.origin));
}

// The phase alone does not decide. With "writing", a bootloader holding the target leads to
// completion, the old firmware leads to a rollback whether running or in the bootloader, a running
// factory program needs the key press, and a different revision is refused. A phase outside the
// known set is refused even when the keyboard itself looks right.
INSTANTIATE_TEST_SUITE_P(
    Rows, Resume,
    ::testing::Values(
        ResumeCase{"BootloaderHoldsTheTarget", 35, "writing", inBootloader(35, true), kDone,
                   "厂家主控和五层键位已通过回读。", sim::factoryImage(), "complete", false},
        ResumeCase{"BootloaderHoldsTheOldFirmware", 36, "writing", inBootloader(36), kRolledBack,
                   "已恢复操作前的 Velto 主控。", sim::revisionImage(36), "rolled-back", false},
        ResumeCase{"BootloaderAfterRollbackVerified", 35, "rollback-verified", inBootloader(35),
                   kRolledBack, "已恢复操作前的 Velto 主控。", sim::revisionImage(35), "rolled-back", false},
        ResumeCase{"FactoryVerifiedNeedsOnlyTheKeymap", 35, "factory-verified", running(35, true),
                   kDone, "厂家主控和五层键位已通过回读。", sim::factoryImage(), "complete", false},
        ResumeCase{"CompleteNeedsOnlyTheKeymap", 36, "complete", running(36, true), kDone,
                   "厂家主控和五层键位已通过回读。", sim::factoryImage(), "complete", false},
        ResumeCase{"UnknownPhase", 35, "verified", running(35), kFailed, "中断时的恢复阶段不一致。",
                   sim::revisionImage(35), "", true},
        ResumeCase{"WritingWithTheOldFirmwareRunning", 35, "writing", running(35), kRolledBack,
                   "已恢复操作前的 Velto 主控。", sim::revisionImage(35), "rolled-back", false},
        ResumeCase{"RollbackVerifiedConfirmed", 36, "rollback-verified", running(36), kRolledBack,
                   "已恢复操作前的 Velto 主控。", sim::revisionImage(36), "rolled-back", false},
        ResumeCase{"RolledBackConfirmed", 35, "rolled-back", running(35), kRolledBack,
                   "已恢复操作前的 Velto 主控。", sim::revisionImage(35), "rolled-back", false},
        ResumeCase{"WritingWithTheFactoryFirmwareAndTheUserPressesTheKeys", 35, "writing",
                   pressingTheKeys(), kDone, "厂家主控和五层键位已通过回读。", sim::factoryImage(),
                   "complete", false},
        ResumeCase{"RollbackVerifiedButNoIdentity", 35, "rollback-verified", running(35, true),
                   kFailed, "键盘与恢复记录不一致。", sim::factoryImage(), "", true},
        ResumeCase{"AnotherRevisionRunning", 35, "writing", running(36), kFailed,
                   "当前主控版本不属于这次恢复事务。", sim::revisionImage(36), "", true}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

TEST_F(TransactionTest, RollbackOfUnchangedProgramPagesWritesNothing) {
  sim::Bus bus = makeBus({running(35)});
  leaveJournal(35, "writing");
  ScriptedUi ui;
  EXPECT_EQ(recover(ui), 0);
  EXPECT_EQ(ui.last().message, kRolledBack);
  // The flash equals before.bin already, so no program page differs and none is erased or
  // rewritten. The outcome is still reported as a rollback.
  EXPECT_EQ(bus.status().counters.count("writePage"), 0u);
  EXPECT_EQ(bus.status().counters.count("erasePage"), 0u);
}

// The rollback reads the preserved region twice before it writes: one byte
// read differently in either pass stops it with nothing erased or written.
TEST_F(TransactionTest, PreservedRegionReadDifferentlyInEitherPassStopsTheRollback) {
  // The whole flash is 0x40000 / 256 = 1024 pages and is read twice, 2048 page reads, before the
  // preserved region gets its own two passes.
  constexpr int kDoubleRead = 2 * 1024;
  // 1024 pages less the 159 of the program leave 865.
  constexpr int kPreservedPages = (0x40000 - 0x9F00) / 256;  // revision 35
  // The bad read is the 400th of either pass: 2048 + 400 = 2448 falls in the first, reads 2049 to
  // 2913, and 2048 + 865 + 400 = 3313 in the second, reads 2914 to 3778.
  for (const int nth : {kDoubleRead + 400, kDoubleRead + kPreservedPages + 400}) {
    firmware::recoveryState() = firmware::RecoveryState{};
    fs::remove_all(data_);
    sim::Bus bus = makeBus({inBootloader(35)});
    bus.arm({sim::FaultKind::corrupt, sim::Channel::bootloader, nth, 0x72});
    leaveJournal(35, "writing");
    ScriptedUi ui;
    EXPECT_EQ(recover(ui), 0) << nth;
    const std::string text = ui.last().informative;
    EXPECT_EQ(text.substr(0, text.find('\n')), "当前设备保留区与独立备份不一致。") << nth;
    // Reading ends with the altered page itself, so each page is compared as it arrives and not
    // after the pass is over.
    EXPECT_EQ(bus.status().counters.count("readPage"), static_cast<std::uint64_t>(nth)) << nth;
    EXPECT_EQ(bus.status().counters.count("erasePage"), 0u) << nth;
    EXPECT_EQ(bus.status().counters.count("writePage"), 0u) << nth;
    // Journal and receipt keep their phase, so the recovery can be resumed from where it stood.
    EXPECT_EQ(phaseOf(journal()), "writing") << nth;
    EXPECT_EQ(phaseOf(backup() / "receipt.json"), "writing") << nth;
    EXPECT_EQ(bus.flash(), sim::revisionImage(35)) << nth;
  }
}

TEST_F(TransactionTest, UserWhoNeverPressesTheKeysGetsTheFactoryKeysBack) {
  sim::Bus bus = makeBus({running(35, true)});
  const Json record = leaveJournal(35, "writing");
  ScriptedUi ui;
  const auto start = clock_.uptime();
  EXPECT_EQ(recover(ui), 0);
  // `uptime` is the virtual clock, so the 75 s pass without real waiting.
  EXPECT_GE(clock_.uptime() - start, std::chrono::seconds(75));
  EXPECT_EQ(ui.last().message, kFailed);
  EXPECT_EQ(ui.last().informative.substr(0, ui.last().informative.find('\n')),
            "等待同一 USB 端口的键盘超时。请保留当前连线和备份。");
  // The prompt is searched for in the whole list because later steps may add status texts after
  // it.
  EXPECT_NE(std::find(ui.statuses.begin(), ui.statuses.end(), kPressPrompt), ui.statuses.end());
  // While the run waits, the two Fn keys carry the boot key. Giving up has to put the factory
  // keycodes back, or the keyboard would keep a changed keymap after a failed run.
  expectFactoryKeymap(bus);
  EXPECT_EQ(bus.status().counters.count("viaSetKeycode"), 4u);  // two keys there, two back
  EXPECT_EQ(phaseOf(journal()), "writing");
}

TEST_F(TransactionTest, ReceiptOnePhaseAheadIsUsedOnlyWhenItBelongsToTheJournal) {
  struct Case {
    const char* name;
    const char* changedKey;  // nullptr: the receipt matches
    std::string message;
  };
  const std::vector<Case> cases = {
      // Used: the keymap step alone finishes the recovery.
      {"same recovery", nullptr, kDone},
      // Ignored: "writing" with a factory keyboard waits for the key press,
      // which never comes.
      {"another target", "target", kFailed},
      {"another port", "port", kFailed},
  };
  for (const Case& c : cases) {
    firmware::recoveryState() = firmware::RecoveryState{};
    fs::remove_all(data_);
    sim::Bus bus = makeBus({running(35, true)});
    const Json record = leaveJournal(35, "writing");
    Json receipt = record;
    // The receipt says more than the journal, as after an interruption between the updates of the
    // two files. It may be used to skip ahead only if the rest of the record agrees.
    receipt["phase"] = "factory-verified";
    // The field gets another string and is not removed or given another type, so the receipt is
    // refused for disagreeing with the journal and not for being malformed.
    if (c.changedKey) receipt[c.changedKey] = std::string(c.changedKey) == "port" ? "1.2" : std::string(64, 'a');
    writeJson(root() / record["id"].get<std::string>() / "receipt.json", receipt);
    ScriptedUi ui;
    EXPECT_EQ(recover(ui), 0) << c.name;
    EXPECT_EQ(ui.last().message, c.message) << c.name;
  }
}

TEST_F(TransactionTest, JournalChecks) {
  struct Case {
    const char* name;
    // Applied to the journal only. The receipt and before.bin in the backup folder stay as they
    // were.
    std::function<void(Json&)> change;
    std::string message;
    std::string informative;
  };
  // The cast to unsigned char is needed because `tolower` is undefined for negative values.
  const auto lower = [](Json& r) {
    std::string id = r["id"];
    for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r["id"] = id;
  };
  const std::vector<Case> cases = {
      {"lower-case id", lower, kFailed, "恢复记录有误。"},
      {"id in braces", [](Json& r) { r["id"] = "{" + r["id"].get<std::string>() + "}"; }, kFailed,
       "恢复记录有误。"},
      {"port missing", [](Json& r) { r.erase("port"); }, kFailed, "恢复记录有误。"},
      {"port not a string", [](Json& r) { r["port"] = 11; }, kFailed, "恢复记录有误。"},
      {"from disagrees with before.bin", [](Json& r) { r["from"] = 36; }, kFailed,
       "恢复记录与写前主控版本不符。"},
      {"before of another image", [](Json& r) { r["before"] = std::string(64, '0'); }, kFailed,
       "中断前的独立备份验证失败。"},
      {"not an object", [](Json& r) { r = Json::array({r}); }, kFailed, "未完成记录无法读取。"},
      {"without from", [](Json& r) { r.erase("from"); }, kRolledBack, "已恢复操作前的 Velto 主控。"},
  };
  for (const Case& c : cases) {
    firmware::recoveryState() = firmware::RecoveryState{};
    fs::remove_all(data_);
    sim::Bus bus = makeBus({running(35)});
    // Unchanged, this journal with this keyboard ends in `kRolledBack`, so any `kFailed` below
    // comes from the change. The row without `from` still succeeds: the field may be absent, but
    // if present it must agree with before.bin.
    Json record = leaveJournal(35, "rolled-back");
    c.change(record);
    writeJson(journal(), record);
    ScriptedUi ui;
    EXPECT_EQ(recover(ui), 0) << c.name;
    EXPECT_EQ(ui.last().message, c.message) << c.name;
    const std::string text = ui.last().informative;
    EXPECT_EQ(text.substr(0, text.find('\n')), c.informative) << c.name;
    EXPECT_EQ(bus.status().counters.count("writePage"), 0u) << c.name;
  }
}

}  // namespace
}  // namespace velto::testing
