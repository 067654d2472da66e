// The command line and the dialogs before the recovery task starts, and the
// final report.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "firmware/recovery/entry.h"
#include "tests/recovery/recovery_fixture.h"

namespace velto::testing {
namespace {

const std::string kNewMessage = "恢复这把键盘的厂家主控和键位？";
const std::string kNewText =
    "主控程序和五层键位将恢复。屏幕、无线模块和客户端配置保留。恢复前会独立备份，过程中请保持 USB 连接。";
// Answers are button positions counted from zero: both two-button alerts here list "取消" second.
constexpr int kCancel = 1;

struct ArgumentCase {
  std::vector<std::string> arguments;
  int status;
  std::string output;
};

class EntryTest : public RecoveryFixture {};

// Only a lone, exactly spelled "--check" succeeds here. Extra arguments in either order, other
// capitals, a trailing space or no argument at all give status 2 and nothing on standard output.
TEST_F(EntryTest, ArgumentTable) {
  const std::vector<ArgumentCase> cases = {
      {{}, 2, ""},
      {{"--check"}, 0, "Velto factory recovery / macOS / optimized main and VIA\n"},
      {{"--check", "--recover"}, 2, ""},
      {{"--recover", "--check"}, 2, ""},
      {{"--CHECK"}, 2, ""},
      {{"--recover "}, 2, ""},
      {{"recover"}, 2, ""},
  };
  for (const ArgumentCase& c : cases) {
    std::vector<std::string> storage = {"velto-firmware"};
    storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
    // argv points into the strings of `storage`, so that vector must be complete before the
    // pointers are taken and must not change until recoveryMain returns. The closing null is not
    // counted in argc: the row without arguments passes 1.
    std::vector<char*> argv;
    for (std::string& text : storage) argv.push_back(text.data());
    argv.push_back(nullptr);
    int uiMade = 0;
    ::testing::internal::CaptureStdout();
    // The callback stands for making the desktop. Counting its calls shows that none of these
    // command lines gets that far.
    const int status = firmware::recoveryMain(static_cast<int>(storage.size()), argv.data(), [&] {
      ++uiMade;
      return std::unique_ptr<platform::RecoveryUi>();
    });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output) << storage.size();
    EXPECT_EQ(status, c.status) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    EXPECT_EQ(uiMade, 0);
  }
}

TEST_F(EntryTest, OwnerOnlyUmaskIsSetBeforeTheDesktopIsMade) {
  // Starts from 022 so that a mask of 077 seen later can only have been set by recoveryMain.
  const mode_t saved = umask(022);
  mode_t seen = 0;
  char program[] = "velto-firmware";
  char argument[] = "--recover";
  char* argv[] = {program, argument, nullptr};
  EXPECT_EQ(firmware::recoveryMain(2, argv,
                                   [&] {
                                     // umask can be read only by setting it: the call returns the
                                     // mask in force, and passing 077 leaves the expected one in
                                     // place. The null desktop returned next makes recoveryMain
                                     // end with status 1.
                                     seen = umask(077);
                                     return std::unique_ptr<platform::RecoveryUi>();
                                   }),
            1);
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(saved);
  EXPECT_EQ(seen, mode_t{077});
}

// A journal that cannot even be looked at counts as present: the run resumes
// (and the resume reports what it cannot read) instead of starting anew
// beside it.
TEST_F(EntryTest, JournalPresentAsksToResumeWithoutLookingForAFile) {
  // `hide` changes how the journal can be reached after it has been written; each variant must
  // lead to the same resume question.
  struct Case {
    const char* name;
    std::function<void()> hide;
  };
  const std::vector<Case> cases = {
      {"journal", [] {}},
      // Root looks inside anyway and finds the journal.
      {"unreadable recovery root", [this] { fs::permissions(root(), fs::perms::none); }},
      {"recovery root that loops", [this] {
         // The link's relative target is its own name in the same parent folder, so resolving it
         // fails with a loop error, which is not the same as "no such file".
         fs::remove_all(root());
         fs::create_directory_symlink(root().filename(), root());
       }},
  };
  for (const Case& c : cases) {
    // Written before hide(), which may take away the access needed to write it.
    writeJson(journal(), nlohmann::json::object());
    c.hide();
    ScriptedUi ui;
    ui.answers = {kCancel};
    EXPECT_EQ(recover(ui), 0) << c.name;
    EXPECT_EQ(ui.choosers, 0) << c.name;
    ASSERT_EQ(ui.alerts.size(), 1u) << c.name;
    EXPECT_EQ(ui.last().message, "继续上次恢复？");
    EXPECT_EQ(ui.last().informative, "将根据本机记录核对设备、继续验证或回退。");
    EXPECT_EQ(ui.last().buttons, (std::vector<std::string>{"继续恢复", "取消"}));
    EXPECT_TRUE(ui.statuses.empty());
    std::error_code ignored;  // a looping folder has no permissions to give back
    // Access has to come back first, or remove_all could not look inside the folder for an
    // ordinary user. For the loop, remove_all deletes the link itself. The next case then starts
    // without a leftover root.
    fs::permissions(root(), fs::perms::owner_all, ignored);
    fs::remove_all(root());
  }
}

// Refusing consent is a normal end with status 0. The missing recovery root shows that no folder
// is made before the user agrees.
TEST_F(EntryTest, ApprovedDefaultSourceSkipsThePanelAndConsentRefusalCreatesNothing) {
  writeFile(defaultSource(), sim::factoryImage());
  ScriptedUi ui;
  ui.answers = {kCancel};
  EXPECT_EQ(recover(ui), 0);
  EXPECT_EQ(ui.choosers, 0);
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.last().message, kNewMessage);
  EXPECT_EQ(ui.last().informative, kNewText);
  EXPECT_EQ(ui.last().buttons, (std::vector<std::string>{"恢复主控和键位", "取消"}));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(fs::exists(data_ / "R63 AI"));
  EXPECT_TRUE(ui.statuses.empty());
}

TEST_F(EntryTest, DefaultSourceThatIsNotApprovedShowsThePanel) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
  };
  std::vector<Case> cases;
  // Flipping one bit at each of three offsets keeps the size right, so only the content can cause
  // the refusal. The shorter image below covers the opposite case, where the remaining bytes are
  // right but the size is not.
  for (std::size_t offset : {std::size_t{0}, std::size_t{0x4F00}, std::size_t{0x9EFF}}) {
    std::vector<std::uint8_t> changed = sim::factoryImage();
    changed[offset] ^= 0x01;
    cases.push_back({"one byte changed in the program", changed});
  }
  std::vector<std::uint8_t> shorter = sim::factoryImage();
  shorter.pop_back();
  cases.push_back({"one byte short", shorter});
  // Empty content means no file: the loop below removes the previous one and writes nothing.
  cases.push_back({"missing", {}});

  for (const Case& c : cases) {
    fs::remove(defaultSource());
    if (!c.content.empty()) writeFile(defaultSource(), c.content);
    ScriptedUi ui;  // the panel is cancelled
    // Cancelling the panel ends with status 0 and without an alert, unlike choosing a wrong file,
    // which gives status 1 and "备份不匹配".
    EXPECT_EQ(recover(ui), 0) << c.name;
    EXPECT_EQ(ui.choosers, 1) << c.name;
    EXPECT_EQ(ui.chooserTitle, "选择这把键盘的原厂主控备份");
    EXPECT_EQ(ui.chooserMessage, "请选择最初备份的 256 KiB .bin 文件。恢复前会比对当前键盘。");
    EXPECT_TRUE(ui.alerts.empty()) << c.name;
    EXPECT_FALSE(fs::exists(root())) << c.name;
  }
}

TEST_F(EntryTest, ChosenFileMustBeApproved) {
  const fs::path chosen = top_ / "chosen.bin";
  // An intact image of another revision, so the refusal does not depend on a damaged file.
  writeFile(chosen, sim::revisionImage(35));
  ScriptedUi ui;
  ui.chosen = chosen;
  EXPECT_EQ(recover(ui), 1);
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.last().message, "备份不匹配");
  EXPECT_EQ(ui.last().informative, "请选择这把优化版键盘的原厂完整主控备份。");
  EXPECT_TRUE(ui.last().buttons.empty());
  EXPECT_FALSE(fs::exists(root()));
}

// A file picked in the panel gets the same consent question as the default source; the panel does
// not count as consent.
TEST_F(EntryTest, ApprovedChosenFileLeadsToConsent) {
  const fs::path chosen = top_ / "chosen.bin";
  writeFile(chosen, sim::factoryImage());
  ScriptedUi ui;
  ui.chosen = chosen;
  ui.answers = {kCancel};
  EXPECT_EQ(recover(ui), 0);
  EXPECT_EQ(ui.choosers, 1);
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.last().message, kNewMessage);
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(EntryTest, StageBeforeTheWindowDoesNothing) {
  ScriptedUi ui;
  // The test bypasses recover() and puts its own interface into the shared state, so stage() and
  // window() can be called one at a time.
  firmware::recoveryState().ui = &ui;
  firmware::stage("正在核对厂家 VIA 和五层键位…");
  EXPECT_EQ(ui.pending(), 0u);
  firmware::window();
  firmware::stage("正在核对厂家 VIA 和五层键位…");
  // The second stage() is queued, not shown: one entry is pending, while `statuses` still holds
  // only the text that window() set.
  EXPECT_EQ(ui.pending(), 1u);
  EXPECT_EQ(ui.progressTitle, "Velto · 原厂恢复");
  EXPECT_EQ(ui.statuses, std::vector<std::string>{"正在检查键盘和独立备份…"});
}

// A failure text decides the report first. Without one, the phase "rolled-back" in the receipt
// gives "已回退", and an unreadable or oddly shaped receipt falls back to "恢复完成". The folder's path
// is appended whenever there is a backup folder, even after a failure.
TEST_F(EntryTest, FinalReport) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::optional<std::string> receipt;  // receipt.json text; none: no backup folder
    std::string message;
    std::string informative;
  };
  const std::vector<Case> cases = {
      {"success", std::nullopt, std::nullopt, "恢复完成", "厂家主控和五层键位已通过回读。"},
      {"failure before a backup folder", "无法访问 USB 服务。", std::nullopt, "恢复暂未完成",
       "无法访问 USB 服务。"},
      {"success with a folder", std::nullopt, R"({"phase":"complete"})", "恢复完成",
       "厂家主控和五层键位已通过回读。\n本机备份："},
      {"confirmed rollback", std::nullopt, R"({"phase":"rolled-back"})", "已回退",
       "已恢复操作前的 Velto 主控。\n本机备份："},
      {"failure wins over a rollback", "主控写入页校验失败。", R"({"phase":"rolled-back"})",
       "恢复暂未完成", "主控写入页校验失败。\n本机备份："},
      {"unreadable receipt", std::nullopt, "{not json", "恢复完成",
       "厂家主控和五层键位已通过回读。\n本机备份："},
      {"receipt not an object", std::nullopt, R"(["rolled-back"])", "恢复完成",
       "厂家主控和五层键位已通过回读。\n本机备份："},
  };
  for (const Case& c : cases) {
    // The state outlives a row; without the reset, a backup folder or interface pointer from the
    // previous row would carry over.
    firmware::recoveryState() = firmware::RecoveryState{};
    ScriptedUi ui;
    firmware::recoveryState().ui = &ui;
    firmware::window();
    std::string expected = c.informative;
    if (c.receipt) {
      const fs::path folder = root() / "4F9D1C1E-6B4A-4D0B-9E57-2C1D6A3B8F10";
      fs::create_directories(folder);
      // Rows with a receipt share one folder name, so the file is truncated to leave nothing of
      // the previous row's text.
      std::ofstream(folder / "receipt.json", std::ios::trunc) << *c.receipt;
      firmware::recoveryState().backupDirectory = folder;
      // The table's text ends at "本机备份：" because the path is known only at run time. For
      // "confirmed rollback" the alert must show that text followed directly by the folder's path.
      expected += folder.string();
    }
    firmware::finalReport(c.failure);
    EXPECT_FALSE(ui.progressVisible) << c.name;
    ASSERT_EQ(ui.alerts.size(), 1u) << c.name;
    EXPECT_EQ(ui.last().message, c.message) << c.name;
    EXPECT_EQ(ui.last().informative, expected) << c.name;
    EXPECT_TRUE(ui.last().buttons.empty()) << c.name;
  }
}

}  // namespace
}  // namespace velto::testing
