#include "platform/linux/x11_focus_watch.h"

#include <gdk/gdkx.h>

namespace velto::platform {
namespace {

constexpr int deepestWindowTree = 32;

// Whether `window` is `ancestor` or lies inside it.
bool within(Display* x, ::Window window, ::Window ancestor, ::Window root) {
  for (int depth = 0; window != None && window != root && depth < deepestWindowTree; ++depth) {
    if (window == ancestor) return true;
    ::Window parent = None, rootReturn = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, window, &rootReturn, &parent, &children, &count)) return false;
    if (children) XFree(children);
    window = parent;
  }
  return false;
}

}  // namespace

X11FocusWatch::X11FocusWatch(GtkWidget* toplevel, std::function<void()> lost, std::function<void()> back)
    : toplevel_(GTK_WIDGET(g_object_ref(toplevel))), lost_(std::move(lost)), back_(std::move(back)) {
  g_signal_connect(toplevel_, "realize", G_CALLBACK(+[](GtkWidget*, X11FocusWatch* self) { self->realized(); }),
                   this);
  // The X window goes with the widget's realization; so does the filter.
  g_signal_connect(toplevel_, "unrealize", G_CALLBACK(+[](GtkWidget*, X11FocusWatch* self) { self->unfilter(); }),
                   this);
  if (gtk_widget_get_realized(toplevel_)) realized();
}

X11FocusWatch::~X11FocusWatch() {
  g_signal_handlers_disconnect_by_data(toplevel_, this);
  unfilter();
  g_object_unref(toplevel_);
}

void X11FocusWatch::unfilter() {
  if (filtered_) gdk_window_remove_filter(filtered_, filter, this);
  filtered_ = nullptr;
}

void X11FocusWatch::realized() {
  GdkWindow* surface = gtk_widget_get_window(toplevel_);
  if (!surface || !GDK_IS_X11_WINDOW(surface) || filtered_ == surface) return;
  unfilter();
  filtered_ = surface;
  // GDK may take the window's focus events through the input extension;
  // the core ones are asked for as well, so that they reach the filter.
  Display* x = GDK_WINDOW_XDISPLAY(surface);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x, GDK_WINDOW_XID(surface), &attributes))
    XSelectInput(x, GDK_WINDOW_XID(surface), attributes.your_event_mask | FocusChangeMask);
  gdk_window_add_filter(surface, filter, this);
}

GdkFilterReturn X11FocusWatch::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11FocusWatch*>(data);
  const XEvent* event = static_cast<const XEvent*>(xevent);
  if (event->type != FocusOut && event->type != FocusIn) return GDK_FILTER_CONTINUE;
  // A focus that moves within the window (NotifyInferior) or follows the
  // pointer is no change of window; a grab's own start and end are not
  // either.
  const XFocusChangeEvent& change = event->xfocus;
  if (change.detail == NotifyInferior || change.detail == NotifyPointer ||
      (change.mode != NotifyNormal && change.mode != NotifyWhileGrabbed))
    return GDK_FILTER_CONTINUE;
  if (event->type == FocusOut && !self->focusIsHere()) self->lost_();
  if (event->type == FocusIn) self->back_();
  return GDK_FILTER_CONTINUE;
}

bool X11FocusWatch::focusIsHere() const {
  GdkWindow* surface = gtk_widget_get_window(toplevel_);
  if (!surface || !GDK_IS_X11_WINDOW(surface)) return true;
  GdkDisplay* display = gdk_window_get_display(surface);
  Display* x = GDK_WINDOW_XDISPLAY(surface);
  const ::Window ours = GDK_WINDOW_XID(surface);
  const ::Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(surface)));
  gdk_x11_display_error_trap_push(display);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  // PointerRoot: the keys go wherever the pointer is, which is not ours to
  // judge. A focused frame of a window manager holds our window.
  bool here = focus == PointerRoot || within(x, focus, ours, root) || within(x, ours, focus, root);
  gdk_x11_display_error_trap_pop_ignored(display);
  return here;
}

}  // namespace velto::platform
