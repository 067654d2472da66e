#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

namespace velto::platform {

// On Wayland a client cannot see other clients' keys; all it can do is ask
// the compositor to hold its own shortcuts back while a surface has the
// keyboard focus, and only the compositor knows whether it does: it may
// not offer the protocol (weston), refuse by configuration (sway's
// shortcuts_inhibitor disable), ask its user first (GNOME) or withdraw the
// inhibition later. This asks, on the Wayland connection GDK holds, and
// reports what the compositor says.
class WaylandShortcutsInhibit {
 public:
  // Asks for `window`'s surface and `seat`; nothing when the display is not
  // Wayland or the compositor has no such protocol. `changed` runs on the
  // main thread each time the compositor's answer changes.
  static std::unique_ptr<WaylandShortcutsInhibit> request(GdkWindow* window, GdkSeat* seat,
                                                          std::function<void()> changed);
  ~WaylandShortcutsInhibit();
  WaylandShortcutsInhibit(const WaylandShortcutsInhibit&) = delete;
  WaylandShortcutsInhibit& operator=(const WaylandShortcutsInhibit&) = delete;

  // The compositor holds its shortcuts back for the surface now.
  bool active() const { return active_; }

 private:
  struct Protocol;
  explicit WaylandShortcutsInhibit(std::shared_ptr<std::function<void()>> changed) : changed_(std::move(changed)) {}

  std::shared_ptr<std::function<void()>> changed_;
  void* inhibitor_ = nullptr;
  void* manager_ = nullptr;
  bool active_ = false;
};

}  // namespace velto::platform
