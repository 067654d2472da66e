#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/key_event.h"

namespace velto::platform {

// What native shortcut capture needs of the desktop: a monitor of the key
// events the settings window receives, a tap that sees keys before the rest
// of the desktop acts on them, the suspension of the desktop's own
// shortcuts, and the keyboard's modifier state. Everything runs on the main
// loop's thread.
//
// A key event of the settings window goes first to an installed, enabled
// tap that has its source, then to the monitors; the first handler that
// answers true consumes it and the window's content never sees it.
class KeyCapture {
 public:
  using Token = std::uint64_t;
  // Answers whether the event is consumed.
  using KeyHandler = std::function<bool(const KeyEvent&)>;
  // Where a tap sits in the input path: ahead of the whole window system
  // (hid) or at the user's session.
  enum class TapLocation { hid, session };

  virtual ~KeyCapture() = default;

  // The settings window's own key events; its other windows' events are
  // never seen.
  virtual Token addLocalMonitor(KeyHandler handler) = 0;
  virtual void removeMonitor(Token monitor) = 0;

  // Whether the desktop lets this process take the keyboard ahead of every
  // other program.
  virtual bool isTrusted() = 0;

  // A tap at `location`, inert until it has a source and is enabled; nothing
  // when none can be made there. `disabled` runs when the desktop takes the
  // tap away; the tap must then still be invalidated.
  virtual std::optional<Token> createTap(TapLocation location, KeyHandler handler,
                                         std::function<void()> disabled) = 0;
  // Connects the tap to the main loop.
  virtual std::optional<Token> createTapSource(Token tap) = 0;
  virtual void enableTap(Token tap) = 0;
  // Disables the tap and lets it go.
  virtual void invalidateTap(Token tap) = 0;
  virtual void removeTapSource(Token source) = 0;

  // Asks the desktop to suspend its global shortcuts, so that they reach
  // the tap instead of acting; nothing when it cannot be asked. Some
  // desktops answer later, or change their answer: `changed` then runs.
  virtual std::optional<Token> suspendSystemHotKeys(std::function<void()> changed) = 0;
  // Whether the desktop holds its shortcuts back for this suspension now.
  virtual bool systemHotKeysSuspended(Token suspension) = 0;
  virtual void restoreSystemHotKeys(Token suspension) = 0;

  // The keyboard's modifier state now, laid out like KeyEvent::modifierFlags.
  virtual std::uint64_t modifierFlags() = 0;
};

}  // namespace velto::platform
