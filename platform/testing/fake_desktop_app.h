/*
 * Test doubles for the desktop, its window, web view and keyboard, and for launching child
 * processes, none of which touch a real desktop or start a program. FakeDesktopApp hands out
 * references to its own web, window and keys members, so the code under test and the test look at
 * the same objects. Calls are recorded in public fields, plain flags decide what the doubles
 * answer, and callbacks handed in are stored for the test to run, which lets it choose the moment
 * of a reply.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/desktop_app.h"

namespace velto::platform::testing {

class FakeWebView final : public WebView {
 public:
  void loadHtml(const std::string& html) override {
    loads.push_back(html);
    url = "about:blank";
  }
  void loadUrl(const std::string& address, int timeoutSeconds) override {
    loads.push_back(address);
    url = address;
    lastTimeout = timeoutSeconds;
  }
  std::optional<std::string> currentUrl() override { return url; }
  void callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments) override {
    calls.emplace_back(body, arguments);
  }
  void runOpenPanel(const OpenPanel& panel, std::function<void(std::vector<std::string>)> done) override {
    panels.push_back(panel);
    pendingPanel = std::move(done);
  }
  void evaluateJavaScript(const std::string& script,
                          std::function<void(std::optional<nlohmann::json>)> done) override {
    evaluations.emplace_back(script, std::move(done));
  }

  // Answers the oldest evaluation still waiting.
  void answerEvaluation(std::optional<nlohmann::json> result) {
    // Taken out of the list before it is called, because the callback may evaluate another script
    // and so grow the vector. At least one evaluation must be waiting, as front() on an empty
    // vector is undefined.
    auto [script, done] = std::move(evaluations.front());
    evaluations.erase(evaluations.begin());
    done(std::move(result));
  }

  std::vector<std::string> loads;
  std::optional<std::string> url;
  int lastTimeout = 0;
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  std::vector<OpenPanel> panels;
  std::function<void(std::vector<std::string>)> pendingPanel;
  std::vector<std::pair<std::string, std::function<void(std::optional<nlohmann::json>)>>> evaluations;
};

class FakeWindow final : public Window {
 public:
  bool isMiniaturized() override { return miniaturized; }
  void deminiaturize() override { miniaturized = false; }
  // Like a desktop, tells the delegate when the window gains or loses the
  // focus.
  void makeKeyAndOrderFront() override {
    visible = true;
    setKey(true);
  }
  void orderOut() override {
    visible = false;
    setKey(false);
  }
  void setKey(bool value) {
    // The delegate hears of changes only: bringing the window to the front twice gives one
    // windowDidBecomeKey(). `key` is set before the call, so a delegate that asks isKey() gets the
    // new answer.
    if (key == value) return;
    key = value;
    if (delegate) value ? delegate->windowDidBecomeKey() : delegate->windowDidResignKey();
  }
  bool isVisible() override { return visible; }
  bool isKey() override { return key; }
  void setAlphaValue(double value) override { alpha = value; }
  void setIgnoresMouseEvents(bool value) override { ignoresMouse = value; }
  void focusContent() override { contentFocused = true; }
  bool postKeyEvent(const KeyEvent& event) override {
    if (failPosting) return false;
    posted.push_back(event);
    return true;
  }

  bool miniaturized = false, visible = false, key = false;
  double alpha = 1;
  bool ignoresMouse = false, contentFocused = false, failPosting = false;
  std::vector<KeyEvent> posted;
  WindowSettings settings;
  WindowDelegate* delegate = nullptr;
};

// A keyboard the test types on: events go through the tap and the
// monitors in the order the desktop would hand them over.
class FakeKeyCapture final : public KeyCapture {
 public:
  // Gets keys from type() only while it is enabled and has a source; createTap() starts it with
  // neither.
  struct Tap {
    TapLocation location;
    KeyHandler handler;
    std::function<void()> disabled;
    bool enabled = false;
    std::optional<Token> source;
  };

  Token addLocalMonitor(KeyHandler handler) override {
    // Monitors, taps, sources and suspensions draw from one counter, starting at 1, so a token
    // names one thing only, and the maps run in the order of creation.
    monitors[++lastToken] = std::move(handler);
    return lastToken;
  }
  void removeMonitor(Token monitor) override { monitors.erase(monitor); }
  bool isTrusted() override { return trusted; }
  std::optional<Token> createTap(TapLocation location, KeyHandler handler, std::function<void()> disabled) override {
    // hidTaps governs the hid location and sessionTaps everything else: by default a hid tap is
    // refused and another is granted.
    if (location == TapLocation::hid ? !hidTaps : !sessionTaps) return std::nullopt;
    taps[++lastToken] = Tap{location, std::move(handler), std::move(disabled), false, std::nullopt};
    return lastToken;
  }
  std::optional<Token> createTapSource(Token tap) override {
    if (!tapSources) return std::nullopt;
    taps.at(tap).source = ++lastToken;
    return lastToken;
  }
  void enableTap(Token tap) override { taps.at(tap).enabled = true; }
  void invalidateTap(Token tap) override { taps.erase(tap); }
  void removeTapSource(Token source) override {
    // The tap stays in the map and may still be enabled, but type() passes it over without a
    // source. The counter goes up even for a source no tap holds, as after invalidateTap().
    for (auto& [id, tap] : taps)
      if (tap.source == source) tap.source.reset();
    ++sourcesRemoved;
  }
  std::optional<Token> suspendSystemHotKeys(std::function<void()> changed) override {
    if (!hotKeysSuspendable) return std::nullopt;
    // A second suspension takes the place of the first, whose token then no longer counts as
    // suspended or restores anything.
    suspended = ++lastToken;
    hotKeysChanged = std::move(changed);
    return suspended;
  }
  bool systemHotKeysSuspended(Token suspension) override { return suspended == suspension && hotKeysHeld; }
  void restoreSystemHotKeys(Token suspension) override {
    if (suspended == suspension) suspended.reset(), hotKeysChanged = nullptr;
  }
  // The desktop changes its answer to the suspension.
  void holdHotKeys(bool held) {
    hotKeysHeld = held;
    // Called through a copy, since the callback may restore the hot keys, which clears
    // hotKeysChanged while it is still running.
    if (auto changed = hotKeysChanged) changed();
  }
  std::uint64_t modifierFlags() override { return flags; }

  // A key of the settings window: true when something consumed it.
  bool type(const KeyEvent& event) {
    // Enabled taps with a source come before the monitors, and the first handler to return true
    // ends the key's way.
    for (auto& [id, tap] : taps)
      if (tap.enabled && tap.source && tap.handler(event)) return true;
    // The walk goes over a copy so a monitor may remove itself or others; the count() test skips
    // one that an earlier handler removed.
    for (auto& [id, monitor] : std::map(monitors))
      if (monitors.count(id) && monitor(event)) return true;
    return false;
  }
  // The desktop takes every tap away.
  void disableTaps() {
    for (auto& [id, tap] : std::map(taps)) tap.disabled();
  }

  bool trusted = false;
  bool hidTaps = false, sessionTaps = true, tapSources = true, hotKeysSuspendable = true;
  // Whether the desktop holds its shortcuts back once asked to.
  bool hotKeysHeld = true;
  std::function<void()> hotKeysChanged;
  std::uint64_t flags = 0;
  std::map<Token, KeyHandler> monitors;
  std::map<Token, Tap> taps;
  std::optional<Token> suspended;
  int sourcesRemoved = 0;
  Token lastToken = 0;
};

class FakeDesktopApp final : public DesktopApp {
 public:
  struct Alert {
    std::string title, message, button;
  };

  void installMainMenu(const std::vector<Menu>& menus, ActionHandler handler) override {
    mainMenu = menus;
    menuHandler = std::move(handler);
  }
  void installStatusItem(const std::string& title, const Menu& menu, ActionHandler handler) override {
    statusTitle = title;
    statusMenu = menu;
    statusHandler = std::move(handler);
  }
  void setChecked(const std::string& action, bool value) override {
    // Items of the status menu take the value regardless, those of the main menu only where
    // `checked` already tests true.
    for (auto& item : statusMenu.items)
      if (item.action == action) item.checked = value;
    for (auto& menu : mainMenu)
      for (auto& item : menu.items)
        if (item.action == action && item.checked) item.checked = value;
  }
  WebView& createWebView(const std::string& messageHandler, WebViewDelegate& delegate) override {
    handlerName = messageHandler;
    // Only the address is kept, so the delegate has to outlive its use here. Further calls return
    // the same view with the newer delegate.
    webDelegate = &delegate;
    return web;
  }
  Window& createWindow(const WindowSettings& settings, WindowDelegate& delegate) override {
    window.settings = settings;
    window.delegate = &delegate;
    windowDelegate = &delegate;
    return window;
  }
  void activateIgnoringOtherApps() override {
    ++activations;
    active = true;
  }
  bool isActive() override { return active; }
  void hide() override {
    ++hides;
    // Ordered out first: if the window had the focus, its delegate hears windowDidResignKey()
    // while isActive() still answers true.
    window.orderOut();
    active = false;
  }
  FrontmostApplication frontmostApplication() override { return frontmost; }
  void openUrl(const std::string& url) override { opened.push_back(url); }
  KeyCapture& keyCapture() override { return keys; }
  void showAlert(const std::string& title, const std::string& message, const std::string& button,
                 std::function<void()> dismissed) override {
    alerts.push_back({title, message, button});
    dismissAlert = std::move(dismissed);
  }

  FakeWebView web;
  FakeWindow window;
  FakeKeyCapture keys;
  bool active = false;
  int hides = 0;
  FrontmostApplication frontmost{true, {}};
  std::vector<std::string> opened;
  std::vector<Menu> mainMenu;
  ActionHandler menuHandler;
  std::string statusTitle;
  Menu statusMenu;
  ActionHandler statusHandler;
  std::string handlerName;
  WebViewDelegate* webDelegate = nullptr;
  WindowDelegate* windowDelegate = nullptr;
  int activations = 0;
  std::vector<Alert> alerts;
  std::function<void()> dismissAlert;
};

// Hands out pipes the test writes into, and plays the service's end.
class FakeLauncher final : public ProcessLauncher {
 public:
  std::optional<PipedChild> launchPiped(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) override {
    // Recorded before failLaunch is looked at, so refused launches are listed too.
    launches.emplace_back(program, args);
    if (failLaunch) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    // The test writes the child's output here; the caller reads it from the other end, with a pid
    // for which no process was started.
    writeEnd = UniqueFd(fds[1]);
    return PipedChild{pid, UniqueFd(fds[0])};
  }
  std::optional<ConversingChild> launchConversing(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) override {
    auto piped = launchPiped(program, args);
    if (!piped) return std::nullopt;
    // What the caller sends to the child goes to /dev/null and is lost; only the output side is a
    // real pipe.
    return ConversingChild{piped->pid, UniqueFd(::open("/dev/null", O_WRONLY)), std::move(piped->output)};
  }
  std::optional<ExitStatus> runToEnd(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) override {
    launches.emplace_back(program, args);
    if (failLaunch) return std::nullopt;
    return exitStatus;
  }
  // The same exitStatus answers for whichever pid is asked, and for runToEnd().
  ExitStatus reap(pid_t) override { return exitStatus; }
  void terminate(pid_t target) override { terminated.push_back(target); }

  pid_t pid = 4711;
  bool failLaunch = false;
  ExitStatus exitStatus{true, 0};
  UniqueFd writeEnd;
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> launches;
  std::vector<pid_t> terminated;
};

}  // namespace velto::platform::testing
