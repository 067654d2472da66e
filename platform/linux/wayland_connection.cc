#include "platform/linux/wayland_connection.h"

#include <algorithm>

namespace velto::platform::linux_live {
namespace {

const wl_registry_listener registryListener{
    [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
      static_cast<std::vector<WaylandConnection::Global>*>(data)->push_back({name, interface, version});
    },
    [](void* data, wl_registry*, std::uint32_t name) {
      auto* globals = static_cast<std::vector<WaylandConnection::Global>*>(data);
      globals->erase(std::remove_if(globals->begin(), globals->end(), [&](auto& g) { return g.name == name; }),
                     globals->end());
    },
};

}  // namespace

std::unique_ptr<WaylandConnection> WaylandConnection::open(MainLoop& loop, const std::string& display,
                                                           std::string& error) {
  wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (connection == nullptr) {
    error = "cannot connect to the Wayland compositor" + (display.empty() ? std::string() : " " + display);
    return nullptr;
  }
  std::unique_ptr<WaylandConnection> self(new WaylandConnection(loop, connection));
  self->registry_ = wl_display_get_registry(connection);
  wl_registry_add_listener(self->registry_, &registryListener, &self->globals_);
  if (!self->roundTrip()) {
    error = "the Wayland compositor did not answer";
    return nullptr;
  }
  WaylandConnection* raw = self.get();
  self->watch_ = loop.watchReadable(wl_display_get_fd(connection), [raw] { raw->readEvents(); });
  return self;
}

WaylandConnection::WaylandConnection(MainLoop& loop, wl_display* display) : loop_(loop), display_(display) {}

WaylandConnection::~WaylandConnection() {
  if (watch_ != 0) loop_.cancel(watch_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

const WaylandConnection::Global* WaylandConnection::find(const std::string& interface) const {
  for (const Global& global : globals_)
    if (global.interface == interface) return &global;
  return nullptr;
}

void* WaylandConnection::bind(const wl_interface& interface, std::uint32_t version) const {
  const Global* global = find(interface.name);
  if (global == nullptr) return nullptr;
  return wl_registry_bind(registry_, global->name, &interface, std::min(version, global->version));
}

bool WaylandConnection::roundTrip() { return !broken() && wl_display_roundtrip(display_) >= 0; }

bool WaylandConnection::flush() { return !broken() && wl_display_flush(display_) >= 0; }

bool WaylandConnection::broken() const { return wl_display_get_error(display_) != 0; }

void WaylandConnection::readEvents() {
  // The socket is readable, so this reads without waiting.
  if (wl_display_dispatch(display_) < 0 || broken()) {
    // A dead connection stays readable for ever: stop watching it.
    loop_.cancel(watch_);
    watch_ = 0;
  }
}

}  // namespace velto::platform::linux_live
