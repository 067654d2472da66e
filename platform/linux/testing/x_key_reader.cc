// A plain Xlib client for the text tests: a focused window that prints each
// key press as the client itself understands it. Xlib reads its copy of the
// keyboard mapping at the first key and refreshes it on MappingNotify, so
// the reader loses a key exactly where a real application would: a mapping
// change made while it is still reading its copy is missed.
//
// Output, one line each: "ready" once it has the focus, then
// "press KEYCODE STATE KEYSYM" (decimal keycode, hex state and keysym).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_key_reader: cannot open the display\n");
    return 2;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      continue;
    }
    if (event.type != KeyPress) continue;
    char text[32];
    KeySym keysym = NoSymbol;
    XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
    // Many clients also ask for the key's plain keysym (shortcut matching);
    // it is what makes Xlib keep the copy a mapping change must refresh.
    XkbKeycodeToKeysym(display, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
    std::printf("press %u %#x %#lx\n", event.xkey.keycode, event.xkey.state, keysym);
    std::fflush(stdout);
  }
}
