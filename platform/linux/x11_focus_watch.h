#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace velto::platform {

// While the settings window holds the seat's keyboard grab on X11, GTK keeps
// reporting it active whatever the X server's focus does: another client
// can take the focus (a click under a window manager, or directly), and the
// grab goes on sending that window's keys here. This watches the X focus of
// the toplevel itself: its FocusOut events, and, for every key, where the
// focus really is. Elsewhere than X11 it sees nothing and reports nothing.
class X11FocusWatch {
 public:
  // `lost` runs when the X focus has gone to another window, `back` when it
  // has come to the toplevel again.
  X11FocusWatch(GtkWidget* toplevel, std::function<void()> lost, std::function<void()> back);
  ~X11FocusWatch();
  X11FocusWatch(const X11FocusWatch&) = delete;
  X11FocusWatch& operator=(const X11FocusWatch&) = delete;

  // Whether the X focus is on the toplevel, inside it or on its frame;
  // true where that cannot be told (not X11, focus following the pointer).
  bool focusIsHere() const;

 private:
  void realized();
  void unfilter();
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  GtkWidget* toplevel_;  // held: the watch may outlive the window's destruction
  std::function<void()> lost_;
  std::function<void()> back_;
  GdkWindow* filtered_ = nullptr;
};

}  // namespace velto::platform
