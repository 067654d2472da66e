#pragma once

#include <gdk/gdk.h>

#include <optional>

#include "platform/key_event.h"
#include "platform/linux/evdev_key_translator.h"

namespace velto::platform {

// The settings window's key handlers hand their GDK key events here to get
// the records the shortcut recorder reads. One translator per window: it
// remembers which keys it has seen going down.
class GdkKeyTranslator {
 public:
  // None for anything but a key press or release.
  std::optional<KeyEvent> translate(const GdkEventKey& event);
  // The modifier state now: GDK's state plus the side bits of the keys
  // this translator saw going down.
  std::uint64_t currentFlags(guint gdkState) const;
  // See EvdevKeyTranslator::reset.
  void reset() { core_.reset(); }

 private:
  EvdevKeyTranslator core_;
};

}  // namespace velto::platform
