#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/main_loop.h"
#include "platform/text_input.h"
#include "platform/virtual_keyboard.h"

namespace velto::platform::linux_live {

// Where the session's display server is: the values of WAYLAND_DISPLAY and
// DISPLAY (empty when unset).
struct SessionDisplays {
  std::string wayland;
  std::string x11;
  static SessionDisplays fromEnvironment();
};

// What the live runtime types text with in this session, made for one main
// loop and used only there. Each piece is null where the session offers no
// way, and `notes` says why, one line each, for the page and the log.
struct SessionText {
  std::string session;                             // "wayland", "x11" or "" when neither connects
  std::unique_ptr<SessionKeymap> keymap;           // the session's layout
  std::unique_ptr<UnicodeTyper> typer;             // characters the layout lacks
  std::unique_ptr<VirtualKeyboardFactory> xtest;   // the keyboard where uinput cannot open (X11 only)
  std::vector<std::string> notes;
};

// A Wayland compositor when WAYLAND_DISPLAY is set and connects: its seat's
// keymap, and the virtual-keyboard protocol for the typer where it has it
// (none on compositors without it, and no XTest, which would reach only
// XWayland's clients). Otherwise the X server when DISPLAY is set and
// connects: its keymap, XTest for the typer and as the keyboard fallback.
SessionText makeSessionText(MainLoop& loop, const SessionDisplays& displays);
inline SessionText makeSessionText(MainLoop& loop) {
  return makeSessionText(loop, SessionDisplays::fromEnvironment());
}

}  // namespace velto::platform::linux_live
