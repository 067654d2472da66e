#pragma once

#include <gtk/gtk.h>

#include <map>
#include <optional>

#include "platform/key_capture.h"
#include "platform/linux/gdk_key_translator.h"
#include "platform/linux/wayland_shortcuts_inhibit.h"

namespace velto::platform {

// Shortcut capture through the settings window on GTK. The window hands
// every key event to dispatch() before its own handling (menu accelerators,
// mnemonics, the web view): the tap, when there is one, sees it first, then
// the monitors. The tap's reach comes from a keyboard grab of the seat on
// the window on X11, where the grab receives every key of the session, the
// window manager's shortcuts included; on Wayland, from the compositor's
// inhibition of its shortcuts, which counts only once the compositor says
// it is active. Losing either (another client grabbed, the window went
// away, the compositor withdrew) is the desktop taking the tap away.
// There is no tap below the window system on Linux: only the session's.
class GtkKeyCapture final : public KeyCapture {
 public:
  explicit GtkKeyCapture(GtkWindow* window) : window_(window) {}
  ~GtkKeyCapture() override;

  // True when the event was consumed.
  bool dispatch(const GdkEventKey& event);
  // The seat's grab ended without being released here.
  void grabLost();
  bool holdsGrab() const { return grab_.has_value(); }

  Token addLocalMonitor(KeyHandler handler) override;
  void removeMonitor(Token monitor) override;
  bool isTrusted() override;
  std::optional<Token> createTap(TapLocation location, KeyHandler handler, std::function<void()> disabled) override;
  std::optional<Token> createTapSource(Token tap) override;
  void enableTap(Token tap) override;
  void invalidateTap(Token tap) override;
  void removeTapSource(Token source) override;
  std::optional<Token> suspendSystemHotKeys(std::function<void()> changed) override;
  bool systemHotKeysSuspended(Token suspension) override;
  void restoreSystemHotKeys(Token suspension) override;
  std::uint64_t modifierFlags() override;

 private:
  struct Tap {
    KeyHandler handler;
    std::function<void()> disabled;
    bool enabled = false;
    std::optional<Token> source;
  };

  GdkSeat* seat() const;

  GtkWindow* window_;
  GdkKeyTranslator translator_;
  std::map<Token, KeyHandler> monitors_;
  std::map<Token, Tap> taps_;
  std::optional<Token> grab_;
  // On Wayland, the compositor's inhibition instead of a grab.
  std::unique_ptr<WaylandShortcutsInhibit> inhibit_;
  Token lastToken_ = 0;
};

}  // namespace velto::platform
