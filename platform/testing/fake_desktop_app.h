#pragma once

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

  std::vector<std::string> loads;
  std::optional<std::string> url;
  int lastTimeout = 0;
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  std::vector<OpenPanel> panels;
  std::function<void(std::vector<std::string>)> pendingPanel;
};

class FakeWindow final : public Window {
 public:
  bool isMiniaturized() override { return miniaturized; }
  void deminiaturize() override { miniaturized = false; }
  void makeKeyAndOrderFront() override { visible = key = true; }
  void orderOut() override { visible = key = false; }
  bool isVisible() override { return visible; }
  bool isKey() override { return key; }

  bool miniaturized = false, visible = false, key = false;
  WindowSettings settings;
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
  WebView& createWebView(const std::string& messageHandler, WebViewDelegate& delegate) override {
    handlerName = messageHandler;
    webDelegate = &delegate;
    return web;
  }
  Window& createWindow(const WindowSettings& settings, WindowDelegate& delegate) override {
    window.settings = settings;
    windowDelegate = &delegate;
    return window;
  }
  void activateIgnoringOtherApps() override { ++activations; }
  void showAlert(const std::string& title, const std::string& message, const std::string& button,
                 std::function<void()> dismissed) override {
    alerts.push_back({title, message, button});
    dismissAlert = std::move(dismissed);
  }

  FakeWebView web;
  FakeWindow window;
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
    launches.emplace_back(program, args);
    if (failLaunch) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    writeEnd = UniqueFd(fds[1]);
    return PipedChild{pid, UniqueFd(fds[0])};
  }
  std::optional<ExitStatus> runToEnd(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) override {
    launches.emplace_back(program, args);
    if (failLaunch) return std::nullopt;
    return exitStatus;
  }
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
