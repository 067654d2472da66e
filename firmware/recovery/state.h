#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "firmware/transport/backup_store.h"
#include "platform/recovery_ui.h"

namespace velto::firmware {

// The values the recovery's dialogs and its worker share. One recovery runs
// per process; a test starts a fresh one by assigning RecoveryState{}.
// `ui` and `progressShown` are written on the main thread before the worker
// starts and never change while it runs, so the worker reads them unlocked.
struct RecoveryState {
  platform::RecoveryUi* ui = nullptr;
  // The progress window and its status label exist (stage() does nothing
  // before that).
  bool progressShown = false;
  // This recovery's backup folder, once the worker has chosen or found it;
  // read by the final report after the worker has ended.
  std::optional<std::filesystem::path> backupDirectory;
  // The per-user firmware lock, taken by the worker and held until the
  // process ends.
  std::unique_ptr<OperationLock> lock;
};

RecoveryState& recoveryState();

// Shows `text` in the progress window's status label. Callable from any
// thread; returns at once, the label changes on the main loop in call order.
void stage(std::string text);

}  // namespace velto::firmware
