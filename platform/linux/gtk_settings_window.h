#pragma once

#include <gtk/gtk.h>

#include <string>

#include "platform/desktop_app.h"
#include "platform/linux/gtk_key_capture.h"
#include "platform/linux/x11_focus_watch.h"

namespace velto::platform {

// The window's size, kept in a key file under the user's state folder. A
// store without a name keeps nothing.
class FrameStore {
 public:
  explicit FrameStore(std::string name);
  bool restore(int& width, int& height) const;
  void save(int width, int height) const;

 private:
  std::string name_;
  std::string file_;
};

// The settings window: the menu bar above the web view. Closing only hides
// it. Its key events go through shortcut capture first.
class GtkSettingsWindow final : public Window {
 public:
  GtkSettingsWindow(GtkApplication* application, GtkWidget* menubar, GtkWidget* content,
                    const WindowSettings& settings, WindowDelegate& delegate);
  ~GtkSettingsWindow() override;
  GtkSettingsWindow(const GtkSettingsWindow&) = delete;
  GtkSettingsWindow& operator=(const GtkSettingsWindow&) = delete;

  // Closing only orders the window out; it is shown again as it was.
  void close();

  bool isMiniaturized() override { return iconified_; }
  void deminiaturize() override { gtk_window_deiconify(gtkWindow()); }
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  bool isVisible() override { return gtk_widget_get_visible(window_); }
  bool isKey() override { return gtk_window_is_active(gtkWindow()) && !focusLost_; }
  void setAlphaValue(double alpha) override { gtk_widget_set_opacity(window_, alpha); }
  void setIgnoresMouseEvents(bool ignores) override;
  void focusContent() override { gtk_widget_grab_focus(content_); }
  bool postKeyEvent(const KeyEvent& event) override;

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }
  GtkKeyCapture& keyCapture() { return keys_; }

 private:
  void saveFrame();
  void applyInputShape();
  // The X focus left while the keyboard grab made GTK blind to it, or came
  // back.
  void focusLost();
  void focusBack();

  WindowDelegate& delegate_;
  FrameStore frames_;
  GtkWidget* window_;
  GtkWidget* content_;
  GtkKeyCapture keys_;
  X11FocusWatch focus_;
  bool focusLost_ = false;
  int menubarHeight_ = 0;
  bool iconified_ = false;
  bool shown_ = false;
  bool ignoresMouse_ = false;
};

}  // namespace velto::platform
