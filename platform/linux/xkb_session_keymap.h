#pragma once

#include <xkbcommon/xkbcommon.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/text_input.h"

namespace velto::platform::linux_live {

// Where the session's current keymap comes from (the X server, a Wayland
// compositor); it follows the session's layout changes.
class XkbKeymapSource {
 public:
  virtual ~XkbKeymapSource() = default;
  // The layout now in force; null while none could be read.
  virtual xkb_keymap* current() = 0;
};

// The session's layout as a SessionKeymap: characters become keys of the
// keymap's first layout (see findStroke). `borrowed` names the keycodes the
// Unicode typer has bound for a moment: they type something else once it
// lets them go, so they are never answered.
class XkbSessionKeymap final : public SessionKeymap {
 public:
  explicit XkbSessionKeymap(std::unique_ptr<XkbKeymapSource> source,
                            std::function<bool(xkb_keycode_t)> borrowed = {});
  std::optional<KeyStroke> strokeFor(char32_t character) override;

 private:
  std::unique_ptr<XkbKeymapSource> source_;
  std::function<bool(xkb_keycode_t)> borrowed_;
};

}  // namespace velto::platform::linux_live
