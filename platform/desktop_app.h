#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_capture.h"
#include "platform/key_event.h"
#include "platform/web_view.h"

namespace velto::platform {

// One entry of a menu. An empty title with no action is a separator. Key
// equivalents are single letters, used with the platform's primary modifier.
struct MenuItem {
  std::string title;
  std::string action;  // what the item does, as the shell names it
  std::string keyEquivalent;
  // Set for an item that shows a check mark: whether it is checked.
  std::optional<bool> checked = std::nullopt;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // The user (or the close menu item) asked to close; the window is only
  // hidden afterwards, never destroyed.
  virtual void windowWillClose() = 0;
  // The window became the desktop's active window, or stopped being it.
  virtual void windowDidBecomeKey() = 0;
  virtual void windowDidResignKey() = 0;
};

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  // The window's size is saved under this name and restored when a window
  // of the same name is created again; empty: neither.
  std::string autosaveName;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual bool isMiniaturized() = 0;
  virtual void deminiaturize() = 0;
  virtual void makeKeyAndOrderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() = 0;
  virtual bool isKey() = 0;

  // 1 is opaque; the interface self-test shows the window at 0.01.
  virtual void setAlphaValue(double alpha) = 0;
  // Clicks then fall through to whatever lies below the window.
  virtual void setIgnoresMouseEvents(bool ignores) = 0;
  // Gives the keyboard focus to the window's content, the web view.
  virtual void focusContent() = 0;
  // Appends a key event to the end of the application's event queue, as if
  // typed into this window: key down and up of an ordinary key, or a flags
  // change of a modifier (pressed while its flag is set). False when the
  // event cannot be made.
  virtual bool postKeyEvent(const KeyEvent& event) = 0;
};

// The application whose window the desktop has made active.
struct FrontmostApplication {
  bool isThisProcess = false;
  // The names the desktop gives it (the instance and class of its window);
  // none when the desktop does not tell.
  std::vector<std::string> identifiers;
};

// The application object: menus, status item, the one window with its web
// view, and alerts.
class DesktopApp {
 public:
  using ActionHandler = std::function<void(const std::string& action)>;
  virtual ~DesktopApp() = default;

  // Actions the app itself knows (editing commands on the focused web view,
  // closing the key window) are done here; every other action goes to
  // `handler`.
  virtual void installMainMenu(const std::vector<Menu>& menus, ActionHandler handler) = 0;
  virtual void installStatusItem(const std::string& title, const Menu& menu, ActionHandler handler) = 0;
  // Shows or clears the check mark of the status menu's item for `action`.
  virtual void setChecked(const std::string& action, bool checked) = 0;

  // Creates the web view: ephemeral data, the one script message handler
  // `messageHandler`, no user scripts.
  virtual WebView& createWebView(const std::string& messageHandler, WebViewDelegate& delegate) = 0;
  // Creates the window around the web view, centred, and restores a saved
  // size of the same autosave name.
  virtual Window& createWindow(const WindowSettings& settings, WindowDelegate& delegate) = 0;

  virtual void activateIgnoringOtherApps() = 0;
  // One of the application's windows is the desktop's active window.
  virtual bool isActive() = 0;
  // Orders every window of the application out.
  virtual void hide() = 0;
  virtual FrontmostApplication frontmostApplication() = 0;
  // Opens an address with the desktop's default handler.
  virtual void openUrl(const std::string& url) = 0;
  // The keyboard as shortcut capture sees it, through the settings window.
  virtual KeyCapture& keyCapture() = 0;
  // A modal alert with one button; `dismissed` runs once it is closed.
  virtual void showAlert(const std::string& title, const std::string& message, const std::string& button,
                         std::function<void()> dismissed) = 0;
};

}  // namespace velto::platform
