#pragma once

#include <memory>

#include "platform/recovery_ui.h"

namespace velto::platform::linux_gtk {

// The recovery's dialogs on GTK 3: message dialogs, a file chooser, the
// progress window, and the GTK main loop on the calling (main) thread. Null
// when GTK cannot open a display.
std::unique_ptr<RecoveryUi> makeGtkRecoveryUi();

}  // namespace velto::platform::linux_gtk
