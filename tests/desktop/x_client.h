#pragma once

#include <string>
#include <vector>

namespace velto::testing {

// Another client of the X server: a keyboard typing through XTest, and a
// program that wants the keyboard for itself.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool open() const { return display_ != nullptr; }

  // Presses the evdev keys in order, then releases them in reverse.
  void chord(const std::vector<unsigned>& keys);

  bool grabKeyboard();
  void ungrabKeyboard();
  // Grabs and lets go at once: whether nobody else holds the keyboard.
  bool keyboardIsFree();

  // Clicks the first mouse button at (x, y) inside the top-level window
  // titled `title`; false when no such window is shown.
  bool click(const std::string& title, int x, int y);

  // Shows a window of this client and gives it the keyboard focus, as a
  // window manager does for a click; false when it cannot be focused.
  bool takeFocus();
  // Gives the focus to the top-level window titled `title`.
  bool focus(const std::string& title);

  // Asks the top-level window titled `title` to close, as its close button
  // does; false when no such window is shown.
  bool closeWindow(const std::string& title);

 private:
  void* display_;
};

}  // namespace velto::testing
