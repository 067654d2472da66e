#pragma once

#include <string>

// The keyboard on the guest's virtual USB bus: a configfs gadget bound to
// dummy_hcd's device controller, so the guest's own host side enumerates it
// as USB 342d:e58f through the kernel's real usbhid and hid-generic.
//   function 0 (/dev/hidg0): the keyboard (report 1, boot layout) and
//                            consumer control (report 2, one 16-bit usage)
//   function 1 (/dev/hidg1): the firmware's vendor raw-HID interface,
//                            usage page 0xFF60 usage 0x61, 32-byte reports
namespace velto::vm {

class UsbGadget {
 public:
  // Creates the gadget's configfs tree; throws std::runtime_error naming
  // the file that could not be written.
  UsbGadget();
  ~UsbGadget();  // unbinds and removes the tree
  UsbGadget(const UsbGadget&) = delete;
  UsbGadget& operator=(const UsbGadget&) = delete;

  // Binding to the device controller is the cable going in; unbinding is it
  // coming out, whatever the host side was doing.
  void plug();
  void unplug();

 private:
  std::string root_;
  std::string udc_;
};

}  // namespace velto::vm
