/*
 * Asks the compositor, over GDK's Wayland connection, to leave its shortcuts to one surface.
 * request() finds the manager on a temporary event queue, creates the inhibitor and moves both
 * proxies to the default queue, where GDK dispatches them. From then on the active and inactive
 * events update active_ and schedule the owner's callback on the main loop.
 */
#include "platform/linux/wayland_shortcuts_inhibit.h"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <cstring>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"

namespace velto::platform {

// A nested type, so that the C callbacks can reach the private active_ and changed_.
struct WaylandShortcutsInhibit::Protocol {
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    // The listener's data is the address of request()'s local pointer, filled in during the round
    // trip.
    auto** manager = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1**>(data);
    if (!*manager && std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0)
      *manager = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
  }
  static void globalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener registryListener{global, globalRemove};

  static void set(WaylandShortcutsInhibit* self, bool active) {
    // A repeated event changes nothing and causes no notification.
    if (self->active_ == active) return;
    self->active_ = active;
    // The compositor's events arrive while GDK dispatches the connection;
    // the owner hears of them from the main loop, outside that dispatch,
    // and not at all once the request is gone.
    using Notify = std::weak_ptr<std::function<void()>>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          // The locked pointer keeps the function alive during the call, even if the callback
          // destroys the inhibit object, which holds the other reference.
          if (auto notify = static_cast<Notify*>(data)->lock()) (*notify)();
          return G_SOURCE_REMOVE;
        },
        new Notify(self->changed_), [](gpointer data) { delete static_cast<Notify*>(data); });
  }
  static void active(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
    set(static_cast<WaylandShortcutsInhibit*>(data), true);
  }
  static void inactive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
    set(static_cast<WaylandShortcutsInhibit*>(data), false);
  }
  static constexpr zwp_keyboard_shortcuts_inhibitor_v1_listener inhibitorListener{active, inactive};
};

std::unique_ptr<WaylandShortcutsInhibit> WaylandShortcutsInhibit::request(GdkWindow* window, GdkSeat* seat,
                                                                          std::function<void()> changed) {
  if (!window || !seat || !GDK_IS_WAYLAND_WINDOW(window)) return nullptr;
  wl_display* display = gdk_wayland_display_get_wl_display(gdk_window_get_display(window));
  wl_surface* surface = gdk_wayland_window_get_wl_surface(window);
  wl_seat* wlSeat = gdk_wayland_seat_get_wl_seat(seat);
  if (!display || !surface || !wlSeat) return nullptr;

  // The globals are read on a queue of our own, so that the round trip
  // dispatches nothing of GDK's.
  wl_event_queue* queue = wl_display_create_queue(display);
  // Setting the queue on a wrapper leaves the display proxy itself, which GDK uses, on its own
  // queue. The registry inherits the wrapper's queue from its first event.
  auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  zwp_keyboard_shortcuts_inhibit_manager_v1* manager = nullptr;
  wl_registry_add_listener(registry, &Protocol::registryListener, &manager);
  // One round trip is enough: the globals are announced before the compositor answers the sync.
  wl_display_roundtrip_queue(display, queue);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapped);
  if (!manager) {
    // A queue may go only after the proxies attached to it, here the registry and the wrapper.
    wl_event_queue_destroy(queue);
    return nullptr;
  }
  std::unique_ptr<WaylandShortcutsInhibit> inhibit(new WaylandShortcutsInhibit(std::make_shared<std::function<void()>>(std::move(changed))));
  zwp_keyboard_shortcuts_inhibitor_v1* inhibitor =
      zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(manager, surface, wlSeat);
  // Its answers are dispatched with GDK's own events, on the main thread.
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(manager), nullptr);
  // The inhibitor inherited the manager's queue, so both must be moved before that queue is
  // destroyed.
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(inhibitor), nullptr);
  wl_event_queue_destroy(queue);
  // Nothing dispatches the default queue between the move and this call on the main thread, so no
  // answer is missed.
  zwp_keyboard_shortcuts_inhibitor_v1_add_listener(inhibitor, &Protocol::inhibitorListener, inhibit.get());
  // Sends the request now instead of at GDK's next flush. active_ stays false until the answer is
  // dispatched.
  wl_display_flush(display);
  inhibit->manager_ = manager;
  inhibit->inhibitor_ = inhibitor;
  return inhibit;
}

// The inhibitor goes before the manager that made it. Releasing changed_ afterwards turns a
// notification still waiting in the main loop into a no-op.
WaylandShortcutsInhibit::~WaylandShortcutsInhibit() {
  if (inhibitor_) zwp_keyboard_shortcuts_inhibitor_v1_destroy(static_cast<zwp_keyboard_shortcuts_inhibitor_v1*>(inhibitor_));
  if (manager_) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(
      static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(manager_));
}

}  // namespace velto::platform
