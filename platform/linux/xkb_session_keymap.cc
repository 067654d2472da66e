/*
 * Asks the source for its keymap at each lookup instead of keeping the pointer, since a reload may
 * free the old one; a null keymap gives no stroke.
 */
#include "platform/linux/xkb_session_keymap.h"

#include "platform/linux/xkb_stroke_finder.h"

namespace velto::platform::linux_live {

XkbSessionKeymap::XkbSessionKeymap(std::unique_ptr<XkbKeymapSource> source,
                                   std::function<bool(xkb_keycode_t)> borrowed)
    : source_(std::move(source)), borrowed_(std::move(borrowed)) {}

std::optional<KeyStroke> XkbSessionKeymap::strokeFor(char32_t character) {
  return findStroke(source_->current(), character, borrowed_);
}

}  // namespace velto::platform::linux_live
