#include "desktop/shell/r63_shell.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "desktop/shell/entry_line.h"
#include "desktop/shell/local_entry.h"
#include "desktop/shell/web_policy.h"

namespace velto::shell {
namespace {

constexpr auto startupTimeout = std::chrono::seconds(30);
constexpr int pageRequestTimeoutSeconds = 60;

const char* const launchFailedMessage = "无法启动应用内的后台服务。请重新解压完整的下载包。";
const char* const timeoutMessage = "后台服务启动超时。请退出后重新打开。";
const char* const badEntryMessage = "后台服务未能打开本地设置页。";
const char* const exitedMessage = "后台服务已退出。请重新打开桌面助手。";

// Menu actions the shell answers itself; the editing commands and closing
// the window are carried out by the application on the focused window.
const char* const showWindowAction = "showWindow";
const char* const terminateAction = "terminate:";

}  // namespace

R63Shell::R63Shell(const Process& process, platform::DesktopApp& app, platform::MainLoop& loop,
                   platform::ProcessLauncher& launcher, LineWriter writeLine)
    : process_(process),
      app_(app),
      loop_(loop),
      launcher_(launcher),
      writeLine_(std::move(writeLine)),
      mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->loop = &loop_;
}

R63Shell::~R63Shell() {
  std::lock_guard lock(mailbox_->mutex);
  mailbox_->loop = nullptr;
}

void R63Shell::applicationDidFinishLaunching() {
  app_.installMainMenu(
      {
          {"", {{"关闭设置窗口", "performClose:", "w"}, {"退出 Velto", terminateAction, "q"}}},
          {"编辑",
           {{"撤销", "undo:", "z"},
            {"剪切", "cut:", "x"},
            {"复制", "copy:", "c"},
            {"粘贴", "paste:", "v"},
            {"全选", "selectAll:", "a"}}},
      },
      [this](const std::string& action) { performAction(action); });

  app_.installStatusItem(process_.productName,
                         {"", {{"打开设置", showWindowAction, ""}, {"", "", ""}, {"退出 Velto", terminateAction, "q"}}},
                         [this](const std::string& action) { performAction(action); });
  status = true;

  web = &app_.createWebView("recordShortcut", *this);
  window = &app_.createWindow({process_.productName, 940, 730, 610, 420, "R63DesktopSettings"}, *this);
  web->loadHtml(placeholderPage);

  if (!process_.checkingUI && !process_.hasArgument("--background")) showWindow();
  startCore();
}

void R63Shell::performAction(const std::string& action) {
  if (action == showWindowAction) {
    showWindow();
  } else if (action == terminateAction) {
    terminate();
  }
}

void R63Shell::showWindow() {
  if (window->isMiniaturized()) window->deminiaturize();
  window->makeKeyAndOrderFront();
  app_.activateIgnoringOtherApps();
}

bool R63Shell::applicationShouldHandleReopen(bool) {
  showWindow();
  return true;
}

bool R63Shell::applicationShouldTerminateAfterLastWindowClosed() { return false; }

void R63Shell::windowWillClose() { clearCaptureState(); }

void R63Shell::webContentProcessDidTerminate() { clearCaptureState(); }

void R63Shell::runOpenPanel(const platform::FileChooserRequest& request,
                            std::function<void(std::vector<std::string>)> answer) {
  if (!serveFileRequest(request, entry)) {
    answer({});
    return;
  }
  web->runOpenPanel({"导入", "application/json"}, std::move(answer));
}

void R63Shell::didStartProvisionalNavigation() { clearCaptureState(); }

bool R63Shell::decidePolicyForNavigation(const std::optional<std::string>& url) {
  return allowNavigation(url, entry);
}

void R63Shell::didFinishNavigation() {
  if (!process_.checkingUI) return;
  auto current = web->currentUrl();
  auto parsed = current ? parseOrigin(*current) : std::nullopt;
  if (parsed && parsed->host == "127.0.0.1") checkRenderedSettings(0);
}

void R63Shell::applicationWillTerminate() {
  quitting = true;
  clearCaptureState();
  if (child && child->running) launcher_.terminate(child->pid);
}

void R63Shell::terminate() {
  if (terminated_) return;
  terminated_ = true;
  applicationWillTerminate();
  // Quit from the loop itself: termination may be asked for before the loop
  // runs (a launch failure during start-up).
  std::weak_ptr<int> alive = alive_;
  loop_.post([this, alive] {
    if (alive.lock()) loop_.quit();
  });
}

void R63Shell::startCore() {
  std::weak_ptr<int> alive = alive_;
  auto launched = launcher_.launchPiped(process_.helper, {"--shell", "--parent", std::to_string(getpid())});
  if (!launched) {
    failure(launchFailedMessage);
    return;
  }
  child = ServiceTask{launched->pid};
  pipe = std::make_shared<platform::UniqueFd>(std::move(launched->output));

  loop_.watchProcessExit(child->pid, [this, alive] {
    if (alive.lock()) serviceExited();
  });

  // The reader blocks on the pipe, so it runs on its own thread; it holds
  // the pipe, and reaches the shell only through the mailbox.
  std::thread([pipe = pipe, mailbox = mailbox_, this, alive] {
    std::string text = entryLineText(readEntryBytes(pipe->get()));
    {
      std::lock_guard lock(mailbox->mutex);
      if (mailbox->loop) {
        mailbox->loop->post([this, alive, text] {
          if (alive.lock()) handleLine(text);
        });
      }
    }
    drainToEnd(pipe->get());
  }).detach();

  loop_.postAfter(startupTimeout, [this, alive] {
    if (alive.lock() && !entry && !quitting) failure(timeoutMessage);
  });
}

void R63Shell::handleLine(const std::string& text) {
  if (quitting) return;
  auto url = isLocalEntry(text);
  if (!url) {
    failure(badEntryMessage);
    return;
  }
  entry = std::move(url);
  web->loadUrl(entry->text, pageRequestTimeoutSeconds);
}

void R63Shell::serviceExited() {
  auto status = launcher_.reap(child->pid);
  child->running = false;
  if (quitting) return;
  if (status.exited && status.code == 0) {
    terminate();
    return;
  }
  failure(exitedMessage);
}

void R63Shell::failure(const std::string& message) {
  if (didShowError || quitting) return;
  didShowError = true;
  if (process_.checkingUI) {
    writeLine_("{\"ui\":false}");
    terminate();
    return;
  }
  std::weak_ptr<int> alive = alive_;
  app_.showAlert(process_.productName, message, "退出", [this, alive] {
    if (alive.lock()) terminate();
  });
}

void R63Shell::clearCaptureState() {
  pauseRecording();
  captureSession.reset();
  submittedSession.reset();
}

void R63Shell::pauseRecording() {
  if (!captureSession) return;
  std::int64_t session = *captureSession;
  if (globeInput) {
    globeInput->stop();
    globeInput.reset();
  }
  globeNeedsPermission = false;
  physicalGlobeDown = false;
  // Nothing installs the event tap or the key monitor yet, so there is none
  // to remove here.
  recorder = capture::ShortcutRecording();
  captureStatus("inactive", session);
}

void R63Shell::captureStatus(const std::string& status, std::int64_t session) {
  if (status == "inactive" && submittedSession == session) return;
  web->callAsyncJavaScript("window.veltoCaptureStatus?.(status, session, capability)",
                           {{"status", status},
                            {"session", session},
                            {"capability",
                             {{"physicalGlobe", globeInput != nullptr},
                              {"eventTap", tapKind},
                              {"globePermissionNeeded", globeNeedsPermission}}}});
}

void R63Shell::checkRenderedSettings(int) {
  const char* config = process_.environment("R63_TEST_CONFIG");
  if (!config || !*config) {
    failure("界面自检需要隔离的测试配置。");
    return;
  }
  // The check script that walks the settings page is not part of this
  // build yet, so nothing can be verified: the verdict is a failure.
  std::cerr << "velto: the interface check script is not available in this build\n";
  failure("本地设置页未完成加载。");
}

}  // namespace velto::shell
