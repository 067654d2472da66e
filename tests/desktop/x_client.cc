/*
 * Drives an X server from outside the program under test, over one connection held as an untyped
 * pointer and cast back for each Xlib call. Callers must see open() succeed first, since the other
 * methods use the connection unchecked. Methods that take a title search the window tree afresh
 * each time and return false when nothing matches. Requests are flushed with XSync, so the server
 * has processed them on return, though other clients may not have reacted yet.
 */
#include "tests/desktop/x_client.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velto::testing {
namespace {

::Display* x(void* display) { return static_cast<::Display*>(display); }

// X11 keycodes are evdev codes offset by 8.
constexpr unsigned evdevOffset = 8;

::Window shownWindowTitled(::Display* display, ::Window parent, const std::string& title) {
  ::Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found = children[i];
      XFree(name);
    }
    // A window manager may wrap a program's window in a frame of its own, so the search goes down
    // into children, depth first, even below a hidden or differently titled window.
    if (!found) found = shownWindowTitled(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XClient::~XClient() {
  if (display_) XCloseDisplay(x(display_));
}

void XClient::chord(const std::vector<unsigned>& keys) {
  // KEY_TAB, evdev code 15, goes out as keycode 23.
  for (unsigned key : keys) XTestFakeKeyEvent(x(display_), key + evdevOffset, True, CurrentTime);
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    XTestFakeKeyEvent(x(display_), *key + evdevOffset, False, CurrentTime);
  XSync(x(display_), False);
}

bool XClient::grabKeyboard() {
  bool grabbed = XGrabKeyboard(x(display_), DefaultRootWindow(x(display_)), False, GrabModeAsync, GrabModeAsync,
                               CurrentTime) == GrabSuccess;
  XSync(x(display_), False);
  return grabbed;
}

void XClient::ungrabKeyboard() {
  XUngrabKeyboard(x(display_), CurrentTime);
  XSync(x(display_), False);
}

bool XClient::keyboardIsFree() {
  // Grabbing again succeeds for the client that already holds the keyboard, and the release below
  // then drops that grab too.
  if (!grabKeyboard()) return false;
  ungrabKeyboard();
  return true;
}

bool XClient::click(const std::string& title, int x, int y) {
  ::Display* display = static_cast<::Display*>(display_);
  ::Window window = shownWindowTitled(display, DefaultRootWindow(display), title);
  if (!window) return false;
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  // XTest moves the pointer in root coordinates: for a window at (100, 50), a click at (20, 28)
  // lands on (120, 78). Nothing raises the window, so one covering that point gets the click
  // instead.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  return true;
}

bool XClient::takeFocus() {
  ::Display* display = x(display_);
  ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  // Mapping is asynchronous, and the server refuses focus to a window that is not viewable.
  for (XEvent event{}; XWindowEvent(display, window, StructureNotifyMask, &event), event.type != MapNotify;) {
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus == window;
}

bool XClient::focus(const std::string& title) {
  ::Window window = shownWindowTitled(x(display_), DefaultRootWindow(x(display_)), title);
  if (!window) return false;
  XSetInputFocus(x(display_), window, RevertToParent, CurrentTime);
  XSync(x(display_), False);
  return true;
}

bool XClient::closeWindow(const std::string& title) {
  ::Window window = shownWindowTitled(x(display_), DefaultRootWindow(x(display_)), title);
  if (!window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x(display_), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x(display_), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window. True means
  // only that it was sent; the program may still stay open.
  XSendEvent(x(display_), window, False, NoEventMask, &event);
  XSync(x(display_), False);
  return true;
}

}  // namespace velto::testing
