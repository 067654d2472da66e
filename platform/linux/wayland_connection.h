#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/main_loop.h"

namespace velto::platform::linux_live {

// One connection to a Wayland compositor, its events dispatched on the main
// loop. Each user has its own: a compositor answers a refused request with
// a protocol error that ends the whole connection, and that must not take
// the session's keymap down with the typer.
class WaylandConnection {
 public:
  struct Global {
    std::uint32_t name;
    std::string interface;
    std::uint32_t version;
  };

  // Connects to `display` (a socket name or path; empty: $WAYLAND_DISPLAY)
  // and reads the compositor's globals. Null, with the reason in `error`.
  static std::unique_ptr<WaylandConnection> open(MainLoop& loop, const std::string& display, std::string& error);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_; }
  MainLoop& loop() const { return loop_; }
  wl_registry* registry() const { return registry_; }
  // The first global of that interface, or null.
  const Global* find(const std::string& interface) const;
  // Binds the first global of `interface`, at most at `version`; null when
  // the compositor has none.
  void* bind(const wl_interface& interface, std::uint32_t version) const;

  // Sends what is queued and waits for the compositor to handle it and answer.
  bool roundTrip();
  // Sends what is queued; false once the connection is gone.
  bool flush();
  bool broken() const;

 private:
  WaylandConnection(MainLoop& loop, wl_display* display);
  void readEvents();

  MainLoop& loop_;
  wl_display* display_;
  wl_registry* registry_ = nullptr;
  std::vector<Global> globals_;
  MainLoop::SourceId watch_ = 0;
};

}  // namespace velto::platform::linux_live
