// velto-firmware: "--check" and "--recover" (factory recovery with its
// dialogs on GTK).
#include "firmware/recovery/entry.h"
#include "platform/linux/gtk_recovery_ui.h"

int main(int argc, char** argv) {
  return velto::firmware::recoveryMain(argc, argv, [] { return velto::platform::linux_gtk::makeGtkRecoveryUi(); });
}
