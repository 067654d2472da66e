#include "tests/vm/gadget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace velto::vm {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& value) {
  std::ofstream out(path, std::ios::binary);
  out << value;
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

void makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// Report 1: eight modifier bits, a reserved byte, six key slots (the boot
// keyboard's layout behind a report ID); five LED bits out. Report 2: one
// consumer-page usage, as the firmware sends its media keys.
const std::string kKeyboardDescriptor = bytes({
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01,               // keyboard, report 1
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,   // modifiers
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02,                           //
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,                           // reserved
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x95, 0x05, 0x75, 0x01,   // LEDs
    0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01,               //
    0x05, 0x07, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x15, 0x00,         // key slots
    0x26, 0xFF, 0x00, 0x95, 0x06, 0x75, 0x08, 0x81, 0x00,         //
    0xC0,                                                         //
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02,               // consumer control, report 2
    0x19, 0x01, 0x2A, 0xA0, 0x02, 0x15, 0x01, 0x26, 0xA0, 0x02,   //
    0x95, 0x01, 0x75, 0x10, 0x81, 0x00,                           //
    0xC0,
});

const std::string kRawHidDescriptor = bytes({
    0x06, 0x60, 0xFF, 0x09, 0x61, 0xA1, 0x01,                     // vendor 0xFF60, usage 0x61
    0x09, 0x62, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x95, 0x20, 0x75, 0x08, 0x81, 0x02,  // 32 bytes in
    0x09, 0x63, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x95, 0x20, 0x75, 0x08, 0x91, 0x02,  // 32 bytes out
    0xC0,
});

struct Function {
  const char* name;
  const char* protocol;
  const char* subclass;
  const char* reportLength;
  const std::string& descriptor;
};

}  // namespace

UsbGadget::UsbGadget() : root_("/sys/kernel/config/usb_gadget/velto") {
  for (const auto& entry : fs::directory_iterator("/sys/class/udc")) {
    udc_ = entry.path().filename();
    break;
  }
  if (udc_.empty()) throw std::runtime_error("no USB device controller (is dummy_hcd loaded?)");

  makeDir(root_);
  put(root_ + "/idVendor", "0x342d");
  put(root_ + "/idProduct", "0xe58f");
  put(root_ + "/bcdDevice", "0x0136");
  put(root_ + "/bcdUSB", "0x0200");
  makeDir(root_ + "/strings/0x409");
  put(root_ + "/strings/0x409/manufacturer", "Velto test bed");
  put(root_ + "/strings/0x409/product", "Velto");
  put(root_ + "/strings/0x409/serialnumber", "VM0001");
  makeDir(root_ + "/configs/c.1");
  put(root_ + "/configs/c.1/MaxPower", "100");

  // The order of creation is the order of the /dev/hidgN minors.
  const Function functions[] = {
      {"hid.keyboard", "1", "1", "9", kKeyboardDescriptor},
      {"hid.raw", "0", "0", "32", kRawHidDescriptor},
  };
  for (const Function& f : functions) {
    std::string dir = root_ + "/functions/" + f.name;
    makeDir(dir);
    put(dir + "/protocol", f.protocol);
    put(dir + "/subclass", f.subclass);
    put(dir + "/report_length", f.reportLength);
    put(dir + "/report_desc", f.descriptor);
    std::string link = root_ + "/configs/c.1/" + f.name;
    if (symlink(dir.c_str(), link.c_str()) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot link " + link + ": " + std::strerror(errno));
  }
}

UsbGadget::~UsbGadget() {
  // Best effort: the machine powers off after this anyway, but a tree left
  // bound would keep the device controller busy for the next user.
  std::error_code ignored;
  try {
    unplug();
  } catch (const std::exception&) {
  }
  for (const char* name : {"hid.keyboard", "hid.raw"}) {
    unlink((root_ + "/configs/c.1/" + name).c_str());
    rmdir((root_ + "/functions/" + name).c_str());
  }
  rmdir((root_ + "/configs/c.1/strings/0x409").c_str());
  rmdir((root_ + "/configs/c.1").c_str());
  rmdir((root_ + "/strings/0x409").c_str());
  rmdir(root_.c_str());
}

void UsbGadget::plug() { put(root_ + "/UDC", udc_); }

void UsbGadget::unplug() { put(root_ + "/UDC", "\n"); }

}  // namespace velto::vm
