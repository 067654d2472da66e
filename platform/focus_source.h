#pragma once

#include <functional>
#include <string>

namespace velto::platform {

// The application in front, as the desktop names it. Fields the desktop does
// not give stay empty; all empty means nothing has the focus.
struct FocusedApp {
  std::string
      appId{}; // Wayland app id, GTK application id, or the desktop's app id
  std::string wmClass{};  // X11 WM_CLASS class (or the desktop's wm_class)
  std::string instance{}; // X11 WM_CLASS instance
  std::string title{};
  std::string name{}; // a display name, where the desktop gives one
  std::string icon{}; // an icon name, where the desktop gives one

  bool empty() const {
    return appId.empty() && wmClass.empty() && instance.empty() &&
           title.empty();
  }
  bool operator==(const FocusedApp &) const = default;
};

// Follows the focused application, event-driven (no polling). `changed`
// runs on the main loop the source was made with, once at start with what
// is in front then, and after every change of application or title.
class FocusSource {
public:
  virtual ~FocusSource() = default;
  // "x11", "wlroots", "gnome", "kde".
  virtual std::string kind() const = 0;
  // False, with the reason in `error`, when the session cannot be followed
  // this way after all (the display went away, the extension is not enabled).
  virtual bool start(std::function<void(const FocusedApp &)> changed,
                     std::string &error) = 0;
};

} // namespace velto::platform
