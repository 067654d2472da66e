#include "platform/linux/gdk_key_translator.h"

namespace velto::platform {
namespace {

// X11 and Wayland keycodes are evdev codes offset by 8.
constexpr guint16 evdevOffset = 8;

std::uint64_t modifiersOf(guint state) {
  std::uint64_t flags = 0;
  if (state & GDK_SHIFT_MASK) flags |= modifier_flag::shift;
  if (state & GDK_CONTROL_MASK) flags |= modifier_flag::control;
  if (state & GDK_MOD1_MASK) flags |= modifier_flag::option;
  // Super sits on Mod4 in every common layout; GDK reports it as either.
  if (state & (GDK_MOD4_MASK | GDK_SUPER_MASK)) flags |= modifier_flag::command;
  return flags;
}

}  // namespace

std::uint64_t GdkKeyTranslator::currentFlags(guint gdkState) const {
  return core_.currentFlags(modifiersOf(gdkState), (gdkState & GDK_LOCK_MASK) != 0);
}

std::optional<KeyEvent> GdkKeyTranslator::translate(const GdkEventKey& event) {
  if (event.type != GDK_KEY_PRESS && event.type != GDK_KEY_RELEASE) return std::nullopt;
  const guint16 code = event.hardware_keycode >= evdevOffset ? event.hardware_keycode - evdevOffset : 0;
  return core_.translate({.code = code,
                          .press = event.type == GDK_KEY_PRESS,
                          .capsLock = (event.state & GDK_LOCK_MASK) != 0,
                          .modifiers = modifiersOf(event.state)});
}

}  // namespace velto::platform
