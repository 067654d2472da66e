/*
 * Follows the keymap of a Wayland seat. Opening binds the seat, its capabilities event creates the
 * wl_keyboard, and that keyboard's keymap event ends in take(), which maps the descriptor,
 * compiles the text and replaces keymap_. The listeners carry a raw pointer to the source, so both
 * proxies go in its destructor. After opening, changes arrive as the main loop dispatches the
 * connection.
 */
#include "platform/linux/wayland_keymap_source.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace velto::platform::linux_live {
namespace {

// Layouts compile to some tens of kilobytes; a compositor sending more is
// not handing us a keymap.
constexpr std::uint32_t maxKeymapSize = 4u << 20;

// Events without a use here still need a handler, since libwayland aborts on a null listener
// entry.
const wl_keyboard_listener keyboardListener{
    [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
      // The event hands the descriptor over, so it gets an owner before the format is looked at.
      UniqueFd owned(fd);
      if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1)
        static_cast<WaylandKeymapSource*>(data)->take(owned.get(), size);
    },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_seat_listener seatListener{
    [](void* data, wl_seat*, std::uint32_t capabilities) {
      static_cast<WaylandKeymapSource*>(data)->capabilities(capabilities);
    },
    [](void*, wl_seat*, const char*) {},
};

}  // namespace

std::unique_ptr<WaylandKeymapSource> WaylandKeymapSource::open(std::unique_ptr<WaylandConnection> connection,
                                                               std::string& error) {
  std::unique_ptr<WaylandKeymapSource> source(new WaylandKeymapSource(std::move(connection)));
  source->seat_ = static_cast<wl_seat*>(source->connection_->bind(wl_seat_interface, 5));
  if (source->seat_ == nullptr) {
    error = "the Wayland compositor has no seat";
    return nullptr;
  }
  wl_seat_add_listener(source->seat_, &seatListener, source.get());
  // The capabilities, then the keyboard's first keymap.
  source->connection_->roundTrip();
  // The keyboard is requested while the first round trip is dispatched, so its keymap can only
  // come with a second one.
  source->connection_->roundTrip();
  return source;
}

WaylandKeymapSource::WaylandKeymapSource(std::unique_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)), context_(newXkbContext()) {}

// The body runs before connection_ is destroyed, so the proxies go while their display still
// exists.
WaylandKeymapSource::~WaylandKeymapSource() {
  if (keyboard_ != nullptr) wl_keyboard_destroy(keyboard_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
}

// Testing keyboard_ as well as the bit keeps a repeated event from creating a second keyboard.
// Losing the keyboard leaves keymap_ as it was.
void WaylandKeymapSource::capabilities(std::uint32_t capabilities) {
  const bool has = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (has && keyboard_ == nullptr) {
    keyboard_ = wl_seat_get_keyboard(seat_);
    wl_keyboard_add_listener(keyboard_, &keyboardListener, this);
  } else if (!has && keyboard_ != nullptr) {
    wl_keyboard_destroy(keyboard_);
    keyboard_ = nullptr;
  }
}

bool WaylandKeymapSource::take(int fd, std::uint32_t size) {
  struct stat info {};
  // Reading a mapping past the end of its file raises SIGBUS, hence the check of the real file
  // size.
  if (size == 0 || size > maxKeymapSize || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < static_cast<off_t>(size))
    return false;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return false;
  // Stops at the NUL or at size, so unterminated text is not read past the mapping.
  const std::string_view text(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), size));
  const bool ours = text.find(std::string("xkb_keycodes \"") + typerKeymapName + "\"") != std::string_view::npos;
  XkbKeymapPtr keymap;
  if (!ours)
    keymap.reset(xkb_keymap_new_from_buffer(context_.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
  // The text points into the mapping, so this has to come after the search and the compilation.
  munmap(mapped, size);
  if (!keymap) return false;
  keymap_ = std::move(keymap);
  return true;
}

}  // namespace velto::platform::linux_live
