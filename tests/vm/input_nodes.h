#pragma once

#include <chrono>
#include <string>

// Finding the guest's input nodes the way a desktop program does: through
// udev's database, so a node counts only once udev has processed it (its
// properties and permissions are then in place).
namespace velto::vm {

// The event node of USB 342d:e58f that udev tagged ID_INPUT_KEYBOARD (the
// keyboard function, not its consumer-control sibling); empty on timeout.
std::string waitForKeyboardNode(std::chrono::milliseconds timeout);

// The event node of the input device called `name`; empty on timeout.
std::string waitForNamedNode(const std::string& name, std::chrono::milliseconds timeout);

// The keyboard's node as the kernel made it, before udev processed it:
// the moment a fast second grabber can open it.
std::string waitForKernelKeyboardNode(std::chrono::milliseconds timeout);

// Waits until the kernel has removed the input node `devnode`
// (/dev/input/eventN); false on timeout.
bool waitForNodeGone(const std::string& devnode, std::chrono::milliseconds timeout);

}  // namespace velto::vm
