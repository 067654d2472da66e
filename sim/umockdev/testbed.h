#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/umockdev/uinput_node.h"
#include "sim/umockdev/usbfs_node.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

// The simulated bus shown to the real libusb and hidapi: a umockdev test bed
// whose private sysfs and /dev follow the model's bus folder. Every keyboard
// appearance becomes a USB device below its port (root hub and hubs on the way
// included) with its descriptors, strings and interfaces; in application mode
// each HID interface gets its hid device with the report descriptor and a
// hidraw node, the keyboard interface also its two input devices (keys and
// consumer keys) with their evdev nodes, which receive the keys the model's
// controls send; in bootloader mode the device node answers usbdevfs. When the
// model's bus changes (the switch report, the leave request, plug, a cut
// cable, a delay running out) the old appearance is removed and the new one
// added with a new device number on the same port, each with its uevent, so
// libusb's hotplug monitor sees what the kernel would send. /dev/uinput
// makes virtual input devices below /devices/virtual/input.
//
// The process hosting the test bed must itself run under umockdev's preload
// library (runUnderPreload), and so must the programs it starts
// (environment()).
namespace velto::sim::umockdev {

struct Options {
  // A kernel driver bound to the bootloader's interface 0 at each of its
  // appearances (libusb has to detach it to claim the interface).
  std::optional<std::string> bootloaderDriver;
};

// One device node the test bed has shown, with what was done to it.
struct NodeReport {
  std::string devnode;        // "/dev/bus/usb/001/004", "/dev/hidraw3"
  // "usbfs", "hidraw keyboard", "hidraw raw", "evdev keys", "evdev consumer",
  // "uinput" (/dev/uinput), "evdev uinput" (a device made through it)
  std::string kind;
  std::uint16_t productId = 0;
  bool present = false;       // the device is on the bus now
  int opens = 0;              // descriptors opened on it so far
  int openNow = 0;            // of those, still open
  UsbfsRecord usbfs;          // usbfs nodes only
  bool grabbed = false;       // evdev nodes: a descriptor holds EVIOCGRAB now
};

class Testbed {
 public:
  // Shows the bus in `busDir` (a bus folder made with Bus::create) and keeps
  // following it until destroyed.
  explicit Testbed(std::filesystem::path busDir, Options options = {});
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // The test bed's root folder ($UMOCKDEV_DIR).
  std::string root() const;
  // NAME=value entries that run a program on the test bed.
  std::vector<std::string> environment() const;
  // Brings the test bed up to the model now (after the test changed the bus).
  void sync();
  std::vector<NodeReport> nodes() const;

  // /dev/uinput is there from the start. Every event any client wrote to a
  // device it made there, in order; and the same as lines "SYSNAME TYPE CODE
  // VALUE" (decimal) in this file, for a test in another process.
  std::vector<UinputEvent> uinputEvents() const;
  std::filesystem::path uinputLog() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the program again under umockdev's preload library unless it
// already runs under it; returns only in the second case.
void runUnderPreload(int argc, char** argv);

}  // namespace velto::sim::umockdev
