#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/recovery_ui.h"

namespace velto::firmware {

// Makes the desktop side of "--recover"; called only for that argument, so
// "--check" and refused arguments never touch the display. Null when no
// display can be opened.
using RecoveryUiFactory = std::function<std::unique_ptr<platform::RecoveryUi>()>;

// The firmware tool's command line: "--check" prints the banner (0),
// "--recover" runs the factory recovery through its dialogs (0 or 1), anything
// else, or not exactly one argument, exits 2 without output.
int recoveryMain(int argc, char** argv, const RecoveryUiFactory& makeUi);

// The factory source used without asking when it is approved:
// "Velto/Factory Sources/optimized-main.bin" in the data folder.
std::filesystem::path defaultFactorySource();

// Builds and shows the progress window; from then on stage() reaches it.
void window();

// Hides the progress window and shows the outcome of the recovery task
// (`failure`, or none on success) with the backup line, then ends the main
// loop. Runs on the main loop.
void finalReport(const std::optional<std::string>& failure);

}  // namespace velto::firmware
