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
#include "platform/input_device.h"
#include "platform/key_capture.h"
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
//
// Its operations live in one file per concern: start-up and termination
// (r63_shell.cc), service supervision (supervision.cc), the window and web
// view (window.cc), the page bridge (bridge.cc), the interface self-test
// (self_test.cc) and native capture (desktop/capture/capture_control.cc).
class R63Shell final : public platform::WebViewDelegate, public platform::WindowDelegate {
 public:
  // Writes one line to standard output (the interface self-test's verdict).
  using LineWriter = std::function<void(const std::string&)>;
  using Token = platform::KeyCapture::Token;

  R63Shell(const Process& process, platform::DesktopApp& app, platform::MainLoop& loop,
           platform::ProcessLauncher& launcher, platform::InputDevices& keyboards, LineWriter writeLine);
  ~R63Shell() override;
  R63Shell(const R63Shell&) = delete;
  R63Shell& operator=(const R63Shell&) = delete;

  // Start-up and termination.
  void applicationDidFinishLaunching();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  bool applicationShouldTerminateAfterLastWindowClosed();
  void applicationWillTerminate();
  // Ends the application: applicationWillTerminate, then the event loop
  // stops. Safe to call more than once.
  void terminate();
  // What the process exits with: 1 once a failure was reported, else 0.
  int exitCode() const { return didShowError ? 1 : 0; }

  // Service supervision.
  void startCore();
  void failure(const std::string& message);

  // The settings window and its web view.
  void showWindow();
  void windowWillClose() override;
  void webContentProcessDidTerminate() override;
  void runOpenPanel(const platform::FileChooserRequest& request,
                    std::function<void(std::vector<std::string>)> answer) override;
  void didStartProvisionalNavigation() override;
  bool decidePolicyForNavigation(const std::optional<std::string>& url) override;
  void didFinishNavigation() override;
  void didFailNavigation(const std::optional<std::string>& url) override;

  // The page bridge.
  void didReceiveScriptMessage(const platform::ScriptMessage& message) override;

  // Native capture.
  bool editorHasFocus();
  void startRecordingIfFocused();
  void pauseRecording();
  void resumeRecording();
  void lostRecordingFocus();
  void dropEarlyTap();
  bool filter(const platform::KeyEvent& event, const std::string& source);
  bool deliver(const capture::Delivery& delivery, std::int64_t session, const std::string& source);
  void captureStatus(const std::string& status, std::int64_t session);
  void windowDidBecomeKey() override;
  void windowDidResignKey() override;

  // The interface self-test.
  void checkRenderedSettings(int attempt);
  void testWindowKey(const std::string& key, int attempt, std::function<void()> done);

  // Stored fields, in declaration order.
  std::optional<ServiceTask> child;
  std::shared_ptr<platform::UniqueFd> pipe;
  std::optional<Url> entry;
  bool status = false;  // the status item is installed
  platform::Window* window = nullptr;
  platform::WebView* web = nullptr;
  std::optional<Token> recordMonitor;
  std::optional<std::int64_t> captureSession;
  std::int64_t lastCaptureCommand = -1;
  capture::ShortcutRecording recorder;
  std::optional<Token> earlyTap;
  std::optional<Token> tapSource;
  std::string tapKind = "local";
  std::unique_ptr<capture::PhysicalGlobeInput> globeInput;
  bool globeNeedsPermission = false;
  bool physicalGlobeDown = false;
  std::optional<std::int64_t> submittedSession;
  std::optional<Token> symbolicHotKeys;
  bool quitting = false;
  bool didShowError = false;

 private:
  // Supervision.
  void handleLine(const std::string& text);
  void serviceExited();
  // Clearing the capture state: pause, then forget the session and what was
  // delivered for it.
  void clearCaptureState();
  void performAction(const std::string& action);
  void toggleStartAtLogin();

  // The bridge's three kinds of message.
  void requestGlobePermission(std::int64_t session);
  void requestAccessibility(std::int64_t session);
  void captureCommand(std::int64_t session, bool active);
  void openHelp(const std::string& section);

  // Capture sources.
  void installEventTap();
  // The tap with its source, enabled; false when none could be made.
  bool openTap();
  // Removes the tap, leaving the desktop's shortcuts as they are.
  void closeTap();
  // The desktop's answer to the suspension of its shortcuts changed.
  void systemHotKeysChanged();
  bool monitorEvent(const platform::KeyEvent& event);
  bool tapEvent(const platform::KeyEvent& event);
  void tapDisabled();
  void globeEdge(std::int64_t session, bool down);
  void callPage(const std::string& body, const nlohmann::json& arguments);

  // The self-test's key injection, once the page is ready for it.
  void postTestKey(const std::string& key, std::function<void()> done);
  void hideForTest();
  // The self-test's one verdict line.
  void writeVerdict(const std::string& line);
  // In the self-test, a page of the service that has not finished loading
  // this long after its load began ends the test.
  void armLoadDeadline();
  // Evaluates `script` for the self-test; a page that leaves it unanswered
  // too long ends the test.
  void evaluateForTest(const std::string& script, std::function<void(std::optional<nlohmann::json>)> done);

  // A token that callbacks hold weakly: gone with the shell.
  std::weak_ptr<int> weak() const { return alive_; }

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
  platform::InputDevices& keyboards_;
  LineWriter writeLine_;
  bool terminated_ = false;
  bool verdictWritten_ = false;
  std::uint64_t loadGeneration_ = 0;
  bool loadPending_ = false;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velto::shell
