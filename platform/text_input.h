#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

// One character as keys of the session's current layout: the modifiers to
// hold (Linux key codes, e.g. Shift for level 2, AltGr for level 3) and the key.
struct KeyStroke {
  std::vector<std::uint16_t> modifiers;
  std::uint16_t code = 0;
};

// The session's keyboard layout, read from the display server (the X
// server's through xkbcommon-x11, a Wayland session's from wl_keyboard).
class SessionKeymap {
 public:
  virtual ~SessionKeymap() = default;
  // The keys that type `character` in the layout's first group; none when
  // the layout lacks it.
  virtual std::optional<KeyStroke> strokeFor(char32_t character) = 0;
};

// Types characters the layout lacks (XTest with a spare keycode bound to the
// keysym on X11, the virtual-keyboard protocol on Wayland). Typing is
// asynchronous: `done` runs on the main loop once the text is out, with
// false when the session refused it.
class UnicodeTyper {
 public:
  virtual ~UnicodeTyper() = default;
  virtual std::string kind() const = 0;  // "xtest", "wayland"
  virtual void type(const std::u32string& text, std::function<void(bool ok)> done) = 0;
  // Stops typing what is left (live off, profile change, keyboard gone); no
  // key stays down.
  virtual void cancel() = 0;
};

}  // namespace velto::platform
