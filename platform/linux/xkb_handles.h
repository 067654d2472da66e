#pragma once

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace velto::platform::linux_live {

// Owning pointers for libxkbcommon's reference-counted objects.
struct XkbContextUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapUnref {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct XkbStateUnref {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using XkbContextPtr = std::unique_ptr<xkb_context, XkbContextUnref>;
using XkbKeymapPtr = std::unique_ptr<xkb_keymap, XkbKeymapUnref>;
using XkbStatePtr = std::unique_ptr<xkb_state, XkbStateUnref>;

// A context that reads no include paths from the environment: keymaps come
// from the display server, never from files a caller's environment names.
inline XkbContextPtr newXkbContext() {
  return XkbContextPtr(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
}

}  // namespace velto::platform::linux_live
