#pragma once

#include <cstdint>
#include <memory>

#include "platform/keyboard_source.h"
#include "platform/main_loop.h"

namespace velto::platform::linux_live {

// The input nodes of every keyboard with this USB vendor and product, found
// through libudev: enumerated at start, then followed with a monitor on the
// "udev" source, whose events come after the rules ran (so the node's access
// rights are already set). A node counts when it has keyboard keys and no
// pointer motion; a node of a virtual device (the runtime's own keyboard
// among them) never does. Each node is opened and grabbed as
// EvdevKeyboardNode does it.
//
// A node that appears from hotplug waits up to half a second for its
// keyboard's raw-HID node (another interface of the same USB device, which
// the kernel may add just after it) so it is reported complete.
std::unique_ptr<KeyboardSource> newUdevKeyboardSource(MainLoop& loop, std::uint16_t vendor, std::uint16_t product);

}  // namespace velto::platform::linux_live
