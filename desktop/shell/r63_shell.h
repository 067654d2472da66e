#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/capture/physical_globe_input.h"
#include "desktop/capture/shortcut_recording.h"
#include "desktop/shell/launch.h"
#include "desktop/shell/url.h"
#include "platform/child_process.h"
#include "platform/desktop_app.h"
#include "platform/main_loop.h"
#include "platform/web_view.h"

namespace velto::shell {

inline constexpr const char* placeholderPage =
    "<html lang='zh'><body style='font:18px system-ui;margin:3rem'>正在打开 Velto…</body></html>";

// The running background service.
struct ServiceTask {
  pid_t pid = -1;
  bool running = true;
};

// The desktop app's one delegate: application, settings window, web view
// and page all report here, and every field is touched on the main loop's
// thread only. Work that finishes elsewhere (the service output reader)
// posts back through the loop, and every deferred callback checks that the
// shell still exists before it acts.
class R63Shell final : public platform::WebViewDelegate, public platform::WindowDelegate {
 public:
  // Writes one line to standard output (the interface self-test's verdict).
  using LineWriter = std::function<void(const std::string&)>;

  R63Shell(const Process& process, platform::DesktopApp& app, platform::MainLoop& loop,
           platform::ProcessLauncher& launcher, LineWriter writeLine);
  ~R63Shell() override;
  R63Shell(const R63Shell&) = delete;
  R63Shell& operator=(const R63Shell&) = delete;

  void applicationDidFinishLaunching();
  void showWindow();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  bool applicationShouldTerminateAfterLastWindowClosed();
  void windowWillClose() override;
  void webContentProcessDidTerminate() override;
  void runOpenPanel(const platform::FileChooserRequest& request,
                    std::function<void(std::vector<std::string>)> answer) override;
  void didStartProvisionalNavigation() override;
  bool decidePolicyForNavigation(const std::optional<std::string>& url) override;
  void didFinishNavigation() override;
  void applicationWillTerminate();

  // Service supervision.
  void startCore();
  void failure(const std::string& message);

  // Capture control, for the parts that exist so far: stops capture and
  // tells the page.
  void pauseRecording();
  void captureStatus(const std::string& status, std::int64_t session);

  // The interface self-test's check of the rendered page.
  void checkRenderedSettings(int attempt);

  // Ends the application: applicationWillTerminate, then the event loop
  // stops. Safe to call more than once.
  void terminate();
  // What the process exits with: 1 once a failure was reported, else 0.
  int exitCode() const { return didShowError ? 1 : 0; }

  // Stored fields, in declaration order.
  std::optional<ServiceTask> child;
  std::shared_ptr<platform::UniqueFd> pipe;
  std::optional<Url> entry;
  bool status = false;  // the status item is installed
  platform::Window* window = nullptr;
  platform::WebView* web = nullptr;
  std::optional<std::uint64_t> recordMonitor;
  std::optional<std::int64_t> captureSession;
  std::int64_t lastCaptureCommand = -1;
  capture::ShortcutRecording recorder;
  std::optional<std::uint64_t> earlyTap;
  std::optional<std::uint64_t> tapSource;
  std::string tapKind = "local";
  std::unique_ptr<capture::PhysicalGlobeInput> globeInput;
  bool globeNeedsPermission = false;
  bool physicalGlobeDown = false;
  std::optional<std::int64_t> submittedSession;
  std::optional<std::uint64_t> symbolicHotKeys;
  bool quitting = false;
  bool didShowError = false;

 private:
  void handleLine(const std::string& text);
  void serviceExited();
  void clearCaptureState();
  void performAction(const std::string& action);

  // Lets callbacks from the reader thread reach the loop only while the
  // shell exists.
  struct Mailbox {
    std::mutex mutex;
    platform::MainLoop* loop = nullptr;
  };

  const Process& process_;
  platform::DesktopApp& app_;
  platform::MainLoop& loop_;
  platform::ProcessLauncher& launcher_;
  LineWriter writeLine_;
  bool terminated_ = false;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velto::shell
