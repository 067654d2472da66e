#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop_app.h"

namespace velto::platform {

// The desktop app on GTK 3 and WebKitGTK, with the status item through
// AppIndicator. One per process.
class GtkDesktopApp : public DesktopApp {
 public:
  // Opens the display; nothing when there is none. `unique` makes a second
  // launch hand over to the running instance (through the session bus, when
  // there is one) instead of starting again. `name` labels the application's
  // own menu, the one installed with an empty title. `contents` is the
  // bundle's Contents folder, which holds the modules the web engine loads
  // into its page processes and the app's icon.
  static std::unique_ptr<GtkDesktopApp> open(int& argc, char**& argv, bool unique, const std::string& name,
                                             const std::filesystem::path& contents);

  // False when another instance runs already; it has been asked to reopen.
  // Otherwise `reopen` runs each time the app is launched again, with
  // whether its window is visible.
  virtual bool becomePrimaryInstance(std::function<void(bool hasVisibleWindows)> reopen) = 0;
};

}  // namespace velto::platform
