#pragma once

#include <chrono>
#include <memory>

#include "platform/keyboard_identity.h"

namespace velto::platform::linux_live {

// Reads the keyboard's firmware over its vendor raw-HID node through hidapi:
// the identity query for the revision, then VIA (protocol version, the
// layer-0 keycode of each of the 2x6 keys, each encoder's two directions).
// Every reply must repeat its request and is waited for at most `replyWait`,
// in short reads; a reply that says the firmware does not know the request
// ends that part at once. Anything malformed in the keymap part makes it
// `via = false`, and the runtime falls back to the factory table.
std::unique_ptr<KeyboardIdentity> newHidrawKeyboardIdentity(
    std::chrono::milliseconds replyWait = std::chrono::milliseconds(1600));

}  // namespace velto::platform::linux_live
