// velto: the desktop app. Chooses its mode, then wires the shell to GTK,
// WebKitGTK, evdev and the GLib main loop.
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "desktop/shell/launch.h"
#include "desktop/shell/r63_shell.h"
#include "desktop/shell/verdict_guard.h"
#include "platform/bundle_root.h"
#include "platform/linux/evdev_input_devices.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/gtk_desktop_app.h"

namespace {

// Contents/bin/velto of a bundle; outside a bundle the executable's
// grandparent folder stands in for it.
std::filesystem::path bundleFolder(const char* argv0) {
  if (auto root = velto::platform::bundleRoot()) return *root;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0);
  return self.parent_path().parent_path().parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto;
  auto process = shell::processValues(std::vector<std::string>(argv + 1, argv + argc),
                                      [](const char* name) { return std::getenv(name); }, bundleFolder(argv[0]));
  if (process.hasArgument("--self-test")) return shell::runServiceSelfTest(process, platform::posixProcessLauncher());

  // The self-test's whole run, with room above the budgets of its own
  // steps (service start, page load, polling, three pages after resets).
  if (process.checkingUI)
    if (auto status = shell::standGuard({.deadline = std::chrono::seconds(120), .grace = std::chrono::seconds(10)}))
      return *status;

  // The automated self-test must never hand over to a running user session.
  auto app = platform::GtkDesktopApp::open(argc, argv, !process.checkingUI, process.productName,
                                           process.root / "Contents");
  if (!app) {
    std::cerr << "velto: cannot open a display (set DISPLAY or WAYLAND_DISPLAY)\n";
    if (process.checkingUI) std::cout << "{\"ui\":false}\n" << std::flush;
    return 1;
  }
  auto loop = platform::newGlibMainLoop();
  platform::EvdevInputDevices keyboards(*loop);
  shell::R63Shell shell(process, *app, *loop, platform::posixProcessLauncher(), keyboards,
                        [](const std::string& line) { std::cout << line << '\n' << std::flush; });
  if (!app->becomePrimaryInstance([&](bool visible) { shell.applicationShouldHandleReopen(visible); })) return 0;
  // A desktop session ending, or Ctrl+C in a terminal, quits like "退出 Velto".
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) loop->watchSignal(signal, [&] { shell.terminate(); });

  shell.applicationDidFinishLaunching();
  loop->run();
  return shell.exitCode();
}
