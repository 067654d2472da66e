/*
 * Runs the command line and the dialogs of the factory recovery. recoveryMain() makes the desktop
 * side and calls recover(), which settles the source and the user's consent, then starts
 * recoveryTask() on a worker while the main thread runs the dialog loop. The worker reaches the
 * dialogs by posting to that loop, through stage() for progress and finalReport() at the end.
 * finalReport() quits the loop, after which the worker is joined and the shared state is reset.
 */
#include "firmware/recovery/entry.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "firmware/recovery/state.h"
#include "firmware/recovery/transaction.h"
#include "firmware/transport/backup_store.h"
#include "firmware/transport/bootloader.h"
#include "firmware/transport/image.h"

namespace velto::firmware {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBanner = "Velto factory recovery / macOS / optimized main and VIA";
constexpr const char* kCancel = "取消";

struct Consent {
  const char* message;
  const char* informative;
  const char* action;
};
constexpr Consent kResumeConsent{"继续上次恢复？", "将根据本机记录核对设备、继续验证或回退。", "继续恢复"};
constexpr Consent kNewConsent{
    "恢复这把键盘的厂家主控和键位？",
    "主控程序和五层键位将恢复。屏幕、无线模块和客户端配置保留。恢复前会独立备份，过程中请保持 USB 连接。",
    "恢复主控和键位"};

// Valid only while recoveryMain() has its desktop object registered in the shared state.
platform::RecoveryUi& ui() { return *recoveryState().ui; }

// A whole-flash image is 262,144 bytes; reading one byte more is enough to
// refuse any longer file without loading it.
bool approvedFile(const fs::path& file) {
  const std::optional<std::vector<std::uint8_t>> content = readFile(file, kFlashSize + 1);
  return content && approvedSource(*content);
}

// The approved default source, or the file the user picks; none when the
// user cancels the chooser.
std::optional<fs::path> chooseSource() {
  const fs::path fallback = defaultFactorySource();
  if (approvedFile(fallback)) return fallback;
  return ui().chooseFile("选择这把键盘的原厂主控备份",
                         "请选择最初备份的 256 KiB .bin 文件。恢复前会比对当前键盘。");
}

bool rolledBack() {
  // No folder means the worker ended before choosing or finding a backup, so nothing was rolled
  // back.
  const auto& folder = recoveryState().backupDirectory;
  if (!folder) return false;
  const std::optional<nlohmann::json> receipt = jsonRead(*folder / kReceiptName);
  if (!receipt || !receipt->is_object()) return false;
  const auto found = receipt->find("phase");
  return found != receipt->end() && *found == "rolled-back";
}

int recover() {
  std::optional<fs::path> source;
  const Consent* consent = &kResumeConsent;
  // A journal left by an earlier run means resuming: no source is asked for, and the worker works
  // from the recorded backup instead.
  if (!mayExist(rootDir() / kRecoveryJournalName)) {
    source = chooseSource();
    if (!source) return 0;
    if (!approvedFile(*source)) {
      ui().alert("备份不匹配", "请选择这把优化版键盘的原厂完整主控备份。", {});
      return 1;
    }
    consent = &kNewConsent;
  }
  // Button 0 is the action; any other answer leaves before the worker exists and before the
  // keyboard is touched.
  if (ui().alert(consent->message, consent->informative, {consent->action, kCancel}) != 0) return 0;

  // The window comes before the thread, because the worker reads progressShown without a lock.
  window();
  std::thread worker([source] {
    const std::optional<std::string> failure = recoveryTask(source);
    // Posted after the task has returned, so the report reads the backup folder once the worker
    // has stopped writing it.
    ui().post([failure] { finalReport(failure); });
  });
  ui().run();
  worker.join();
  return 0;
}

}  // namespace

RecoveryState& recoveryState() {
  static RecoveryState state;
  return state;
}

void stage(std::string text) {
  RecoveryState& state = recoveryState();
  if (!state.progressShown) return;
  // The closure keeps its own pointer and text, so it reads nothing from the shared state when it
  // runs later.
  platform::RecoveryUi* target = state.ui;
  target->post([target, text = std::move(text)] { target->setStatus(text); });
}

fs::path defaultFactorySource() { return support() / "Factory Sources" / "optimized-main.bin"; }

void window() {
  ui().showProgress("Velto · 原厂恢复", "正在检查键盘和独立备份…");
  recoveryState().progressShown = true;
}

void finalReport(const std::optional<std::string>& failure) {
  ui().hideProgress();
  // A rollback without a failure comes from a resumed recovery. A new recovery that had to roll
  // back still passes on its first failure, and the failure then decides both title and text.
  const bool restored = rolledBack();
  std::string informative = failure ? *failure
                            : restored ? "已恢复操作前的 Velto 主控。"
                                       : "厂家主控和五层键位已通过回读。";
  if (const auto& folder = recoveryState().backupDirectory) {
    informative += "\n本机备份：" + folder->string();
  }
  const char* message = failure ? "恢复暂未完成" : restored ? "已回退" : "恢复完成";
  ui().alert(message, informative, {});
  ui().quit();
}

int recoveryMain(int argc, char** argv, const RecoveryUiFactory& makeUi) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "--check") == 0) {
    std::puts(kBanner);
    return 0;
  }
  if (std::strcmp(argv[1], "--recover") != 0) return 2;

  // Before anything is created, the toolkit's own files included: every file
  // of the recovery is the owner's only.
  umask(077);
  std::unique_ptr<platform::RecoveryUi> desktop = makeUi();
  if (!desktop) {
    std::fputs("无法打开图形界面。\n", stderr);
    return 1;
  }
  recoveryState().ui = desktop.get();
  const int status = recover();
  // recover() has joined its worker by now, so nobody uses the pointer when the desktop object is
  // destroyed on return.
  recoveryState().ui = nullptr;
  recoveryState().progressShown = false;
  return status;
}

}  // namespace velto::firmware
