/*
 * Routes key events from one window to registered handlers and holds at most one suspension of the
 * desktop's shortcuts. A tap joins in only after createTap(), createTapSource() and enableTap()
 * have all run; a monitor does so at once. Monitors, taps, sources and suspensions draw tokens
 * from one counter, so a token of one kind never matches another: a tap may be 1, its source 2, a
 * suspension 3.
 */
#include "platform/linux/gtk_key_capture.h"

#include <gdk/gdkx.h>

#include <vector>

namespace velto::platform {

GtkKeyCapture::~GtkKeyCapture() {
  // A set grab_ without inhibit_ means the seat itself was grabbed; an inhibition is released by
  // its own pointer.
  if (grab_ && !inhibit_) gdk_seat_ungrab(seat());
}

GdkSeat* GtkKeyCapture::seat() const { return gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_))); }

bool GtkKeyCapture::dispatch(const GdkEventKey& event) {
  auto record = translator_.translate(event);
  if (!record) return false;
  // A handler may end capture and remove handlers; walk copies.
  std::vector<KeyHandler> handlers;
  for (const auto& [token, tap] : taps_)
    if (tap.enabled && tap.source) handlers.push_back(tap.handler);
  for (const auto& [token, monitor] : monitors_) handlers.push_back(monitor);
  // The first handler to return true ends the walk. One removed by an earlier handler still runs
  // for this event, from its copy.
  for (const KeyHandler& handler : handlers)
    if (handler(*record)) return true;
  return false;
}

void GtkKeyCapture::grabLost() {
  if (!grab_) return;
  // State is cleared before anyone is told, so a callback that restores with the old token does
  // nothing. The callbacks are copied because they may erase taps.
  grab_.reset();
  inhibit_.reset();
  std::vector<std::function<void()>> disabled;
  for (const auto& [token, tap] : taps_) disabled.push_back(tap.disabled);
  for (const auto& notify : disabled) notify();
}

KeyCapture::Token GtkKeyCapture::addLocalMonitor(KeyHandler handler) {
  // Releases made while the window was not focused never arrived: start
  // from nothing held.
  if (monitors_.empty()) translator_.reset();
  monitors_[++lastToken_] = std::move(handler);
  return lastToken_;
}

void GtkKeyCapture::removeMonitor(Token monitor) { monitors_.erase(monitor); }

bool GtkKeyCapture::isTrusted() {
  GdkSeat* keyboardSeat = seat();
  return keyboardSeat && (gdk_seat_get_capabilities(keyboardSeat) & GDK_SEAT_CAPABILITY_KEYBOARD);
}

std::optional<KeyCapture::Token> GtkKeyCapture::createTap(TapLocation location, KeyHandler handler,
                                                          std::function<void()> disabled) {
  if (location == TapLocation::hid || !isTrusted()) return std::nullopt;
  taps_[++lastToken_] = Tap{std::move(handler), std::move(disabled), false, std::nullopt};
  return lastToken_;
}

std::optional<KeyCapture::Token> GtkKeyCapture::createTapSource(Token tap) {
  auto found = taps_.find(tap);
  if (found == taps_.end()) return std::nullopt;
  // A second call replaces the source, and the earlier token then removes nothing.
  found->second.source = ++lastToken_;
  return lastToken_;
}

void GtkKeyCapture::enableTap(Token tap) {
  if (auto found = taps_.find(tap); found != taps_.end()) found->second.enabled = true;
}

void GtkKeyCapture::invalidateTap(Token tap) { taps_.erase(tap); }

void GtkKeyCapture::removeTapSource(Token source) {
  for (auto& [token, tap] : taps_)
    if (tap.source == source) tap.source.reset();
}

// Needs a mapped window and no suspension in force. On X11 `changed` is unused; on Wayland a
// returned token means only that the request was made, so ask systemHotKeysSuspended() whether it
// holds.
std::optional<KeyCapture::Token> GtkKeyCapture::suspendSystemHotKeys(std::function<void()> changed) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (grab_ || !surface || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return std::nullopt;
  if (!GDK_IS_X11_WINDOW(surface)) {
    // No grab here: on Wayland GTK's own grab would ask the compositor too,
    // and a second request for the same surface is a protocol error.
    inhibit_ = WaylandShortcutsInhibit::request(surface, seat(), std::move(changed));
    if (!inhibit_) return std::nullopt;
    grab_ = ++lastToken_;
    return grab_;
  }
  // owner_events: the application's own windows keep receiving their keys
  // as usual; everything else of the session comes to the settings window.
  if (gdk_seat_grab(seat(), surface, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) !=
      GDK_GRAB_SUCCESS)
    return std::nullopt;
  grab_ = ++lastToken_;
  return grab_;
}

bool GtkKeyCapture::systemHotKeysSuspended(Token suspension) {
  // An empty grab_ differs from every token, so a lost or restored suspension reads as false.
  if (grab_ != suspension) return false;
  return !inhibit_ || inhibit_->active();
}

void GtkKeyCapture::restoreSystemHotKeys(Token suspension) {
  if (grab_ != suspension) return;
  // Cleared before the ungrab, so that a grabLost() arriving from it returns at once and notifies
  // no tap.
  grab_.reset();
  if (inhibit_) {
    inhibit_.reset();
  } else {
    gdk_seat_ungrab(seat());
  }
}

std::uint64_t GtkKeyCapture::modifierFlags() {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(window_)));
  return translator_.currentFlags(gdk_keymap_get_modifier_state(keymap));
}

}  // namespace velto::platform
