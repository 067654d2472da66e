// A plain Wayland client for the text tests: a toplevel window that prints
// each key press as it understands it, with the keymap the compositor sent.
//
// Output, one line each: "ready" once its window is shown, "keymap" for
// each keymap, "press CODE 0 KEYSYM" (decimal Linux code, hex keysym; the
// 0 stands where the X reader prints its state).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

struct Reader {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* shell = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  bool shown = false;
};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

wl_buffer* blankBuffer(wl_shm* shm) {
  const int width = 64, height = 64, stride = width * 4, size = stride * height;
  int fd = memfd_create("reader-buffer", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

const wl_keyboard_listener keyboardListener{
    [](void* data, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t size) {
      auto* r = static_cast<Reader*>(data);
      void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      close(fd);
      if (text == MAP_FAILED) return;
      xkb_keymap* keymap = xkb_keymap_new_from_buffer(r->context, static_cast<const char*>(text),
                                                      strnlen(static_cast<const char*>(text), size),
                                                      XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
      munmap(text, size);
      if (keymap == nullptr) return;
      if (r->state) xkb_state_unref(r->state);
      if (r->keymap) xkb_keymap_unref(r->keymap);
      r->keymap = keymap;
      r->state = xkb_state_new(keymap);
      say("keymap");
    },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
      auto* r = static_cast<Reader*>(data);
      if (state != WL_KEYBOARD_KEY_STATE_PRESSED || r->state == nullptr) return;
      std::printf("press %u 0 %#x\n", key, xkb_state_key_get_one_sym(r->state, key + 8));
      std::fflush(stdout);
    },
    [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
       std::uint32_t group) {
      auto* r = static_cast<Reader*>(data);
      if (r->state) xkb_state_update_mask(r->state, depressed, latched, locked, 0, 0, group);
    },
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_seat_listener seatListener{
    [](void* data, wl_seat* seat, std::uint32_t capabilities) {
      auto* r = static_cast<Reader*>(data);
      if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && r->keyboard == nullptr) {
        r->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(r->keyboard, &keyboardListener, r);
      }
    },
    [](void*, wl_seat*, const char*) {},
};

const xdg_wm_base_listener shellListener{
    [](void*, xdg_wm_base* shell, std::uint32_t serial) { xdg_wm_base_pong(shell, serial); },
};

const xdg_surface_listener surfaceListener{
    [](void* data, xdg_surface* surface, std::uint32_t serial) {
      auto* r = static_cast<Reader*>(data);
      xdg_surface_ack_configure(surface, serial);
      if (r->shown) return;
      wl_surface_attach(r->surface, blankBuffer(r->shm), 0, 0);
      wl_surface_commit(r->surface);
      r->shown = true;
    },
};

const xdg_toplevel_listener toplevelListener{
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {},
    [](void*, xdg_toplevel*) {},
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

const wl_registry_listener registryListener{
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
      auto* r = static_cast<Reader*>(data);
      if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        r->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
      else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        r->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
        r->shell = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
      else if (std::strcmp(interface, wl_seat_interface.name) == 0 && r->seat == nullptr)
        r->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "wayland_key_reader: cannot connect\n");
    return 2;
  }
  Reader r;
  wl_registry_add_listener(wl_display_get_registry(display), &registryListener, &r);
  wl_display_roundtrip(display);
  if (!r.compositor || !r.shm || !r.shell || !r.seat) {
    std::fprintf(stderr, "wayland_key_reader: the compositor lacks a global it needs\n");
    return 2;
  }
  xdg_wm_base_add_listener(r.shell, &shellListener, &r);
  wl_seat_add_listener(r.seat, &seatListener, &r);
  r.surface = wl_compositor_create_surface(r.compositor);
  xdg_surface* surface = xdg_wm_base_get_xdg_surface(r.shell, r.surface);
  xdg_surface_add_listener(surface, &surfaceListener, &r);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
  xdg_toplevel_add_listener(toplevel, &toplevelListener, &r);
  xdg_toplevel_set_title(toplevel, "reader");
  wl_surface_commit(r.surface);
  while (!r.shown)
    if (wl_display_dispatch(display) < 0) return 3;
  wl_display_roundtrip(display);
  say("ready");
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
