#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

// What the factory recovery needs of the desktop: modal alerts, a file
// chooser, one progress window, and a main loop that other threads can post
// work to. Every member except post() is called on the main thread only.
class RecoveryUi {
 public:
  virtual ~RecoveryUi() = default;

  // Runs a modal alert with a message, an informative text and the buttons in
  // the given order; with no buttons the toolkit's single default button is
  // shown. Returns the index of the button chosen, or -1 when the alert was
  // dismissed some other way.
  virtual int alert(const std::string& message, const std::string& informative,
                    const std::vector<std::string>& buttons) = 0;

  // Runs a modal open dialog for one existing file; none when cancelled.
  virtual std::optional<std::filesystem::path> chooseFile(const std::string& title,
                                                          const std::string& message) = 0;

  // Shows the one progress window (replacing an earlier one): a title, a status
  // label with `status`, and an indeterminate progress bar. The user cannot
  // close it.
  virtual void showProgress(const std::string& title, const std::string& status) = 0;
  // Sets the progress window's status label; nothing when no window is shown.
  virtual void setStatus(const std::string& status) = 0;
  virtual void hideProgress() = 0;

  // Queues `work` to run on the main loop. Callable from any thread; work
  // posted from one thread runs in the order it was posted.
  virtual void post(std::function<void()> work) = 0;
  // Runs the main loop until quit() is called on it.
  virtual void run() = 0;
  virtual void quit() = 0;
};

}  // namespace velto::platform
