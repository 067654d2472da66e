#include "desktop/shell/r63_shell.h"

#include <iostream>

#include "desktop/shell/autostart.h"

namespace velto::shell {
namespace {

// Menu actions the shell answers itself; the editing commands and closing
// the window are carried out by the application on the focused window.
const char* const showWindowAction = "showWindow";
const char* const terminateAction = "terminate:";
const char* const autostartAction = "toggleStartAtLogin";
const char* const helpAction = "showHelp";
// The window's own Help opens the help inside the page, which needs no
// handler on the desktop; before the page is there, as the status menu's.
const char* const windowHelpAction = "showHelpInWindow";

}  // namespace

R63Shell::R63Shell(const Process& process, platform::DesktopApp& app, platform::MainLoop& loop,
                   platform::ProcessLauncher& launcher, platform::InputDevices& keyboards, LineWriter writeLine)
    : process_(process),
      app_(app),
      loop_(loop),
      launcher_(launcher),
      keyboards_(keyboards),
      writeLine_(std::move(writeLine)),
      mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->loop = &loop_;
}

// Taking the lock waits for a holder that is still using the loop pointer; whoever locks the
// mailbox later finds null.
R63Shell::~R63Shell() {
  std::lock_guard lock(mailbox_->mutex);
  mailbox_->loop = nullptr;
}

void R63Shell::applicationDidFinishLaunching() {
  app_.installMainMenu(
      {
          // Also here, not only in the status menu: many desktops show no
          // status area.
          {"",
           {{"登录时启动", autostartAction, "", autostartEnabled(process_.environment)},
            {"帮助", windowHelpAction, ""},
            {"关闭设置窗口", "performClose:", "w"},
            {"退出 Velto", terminateAction, "q"}}},
          {"编辑",
           {{"撤销", "undo:", "z"},
            {"剪切", "cut:", "x"},
            {"复制", "copy:", "c"},
            {"粘贴", "paste:", "v"},
            {"全选", "selectAll:", "a"}}},
      },
      [this](const std::string& action) { performAction(action); });

  app_.installStatusItem(process_.productName,
                         {"",
                          {{"打开设置", showWindowAction, ""},
                           {"登录时启动", autostartAction, "", autostartEnabled(process_.environment)},
                           {"帮助", helpAction, ""},
                           {"", "", ""},
                           {"退出 Velto", terminateAction, "q"}}},
                         [this](const std::string& action) { performAction(action); });
  status = true;

  web = &app_.createWebView("recordShortcut", *this);
  // The self-test leaves the user's saved window size alone: it neither
  // restores nor saves one. The minimum still fits a 1280 x 720 screen at
  // twice the scale, under a panel; the page reflows down to it.
  window = &app_.createWindow(
      {process_.productName, 940, 730, 520, 240, process_.checkingUI ? "" : "R63DesktopSettings"}, *this);
  web->loadHtml(placeholderPage);

  if (!process_.checkingUI && !process_.hasArgument("--background")) showWindow();
  startCore();
}

void R63Shell::performAction(const std::string& action) {
  if (action == showWindowAction) {
    showWindow();
  } else if (action == terminateAction) {
    terminate();
  } else if (action == autostartAction) {
    toggleStartAtLogin();
  } else if (action == windowHelpAction && entry) {
    showWindow();
    callPage("window.veltoShowHelp?.()", nlohmann::json::object());
  } else if (action == helpAction || action == windowHelpAction) {
    app_.openUrl(fileUrl(process_.root / "Contents" / "Resources" / "help" / "index.html"));
  }
}

void R63Shell::toggleStartAtLogin() {
  std::string error;
  // The new state is the opposite of what autostartEnabled reports now, not of the check mark, so
  // a stale mark cannot steer it.
  if (!setAutostart(!autostartEnabled(process_.environment), process_.environment,
                    process_.root / "Contents" / "bin" / "velto", error))
    std::cerr << "velto: start at login unchanged: " << error << '\n';
  // The check mark shows what the session will do, whatever happened.
  app_.setChecked(autostartAction, autostartEnabled(process_.environment));
}

bool R63Shell::applicationShouldHandleReopen(bool) {
  showWindow();
  return true;
}

// Closing the window leaves the app and its service running.
bool R63Shell::applicationShouldTerminateAfterLastWindowClosed() { return false; }

void R63Shell::applicationWillTerminate() {
  // Set before the child is told to end, so the quit is already on record when its exit is
  // noticed.
  quitting = true;
  clearCaptureState();
  // Once a process has ended its pid may be reused, hence the test of running.
  if (child && child->running) launcher_.terminate(child->pid);
}

void R63Shell::terminate() {
  if (terminated_) return;
  // Whoever reads the self-test trusts its verdict line and its status:
  // every end that is not the verdict (a signal, the service's clean exit)
  // is a failure there.
  if (process_.checkingUI && !verdictWritten_) {
    std::cerr << "velto: the interface self-test ended before its verdict\n" << std::flush;
    didShowError = true;
    writeVerdict("{\"ui\":false}");
  }
  terminated_ = true;
  applicationWillTerminate();
  // Quit from the loop itself: termination may be asked for before the loop
  // runs (a launch failure during start-up).
  loop_.post([this, alive = weak()] {
    if (alive.lock()) loop_.quit();
  });
}

void R63Shell::clearCaptureState() {
  pauseRecording();
  captureSession.reset();
  submittedSession.reset();
}

}  // namespace velto::shell
