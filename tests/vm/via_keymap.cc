/*
 * Finds the raw-HID node of a USB device and reads layer 0 of its keymap over it. findRawHid walks
 * the device's sysfs tree and picks the first node whose report descriptor fits; readViaKeymap
 * then sends one identity query and up to twelve key requests through exchange, which pairs a
 * request with its reply.
 */
#include "tests/vm/via_keymap.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace velto::vm {
namespace {

namespace fs = std::filesystem;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool vendorPage(int fd) {
  int size = 0;
  // The comparison below needs three bytes: 0x06 opens a usage page item, and its two data bytes
  // come low byte first, so 0x60 0xFF is 0xFF60.
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size < 3) return false;
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<std::uint32_t>(size);
  if (ioctl(fd, HIDIOCGRDESC, &descriptor) != 0) return false;
  return descriptor.value[0] == 0x06 && descriptor.value[1] == 0x60 && descriptor.value[2] == 0xFF;
}

// Sends one 32-byte request (behind report number 0) and waits for the
// reply that echoes its first byte.
bool exchange(int fd, const std::uint8_t (&request)[32], std::uint8_t (&reply)[32], int replyMs) {
  // hidraw takes the report number as the first byte written, 0 for unnumbered reports, but leaves
  // it out of what is read: 33 bytes go out and 32 come back.
  std::uint8_t out[33] = {0};
  std::memcpy(out + 1, request, 32);
  if (write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out)) return false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, replyMs) != 1) return false;
    ssize_t n = read(fd, reply, sizeof reply);
    if (n != 32) return false;
    if (reply[0] == request[0]) return true;
  }
}

}  // namespace

std::string findRawHid(const std::string& usbDeviceSyspath) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(usbDeviceSyspath, error), end; !error && it != end; it.increment(error)) {
    if (it->path().parent_path().filename() != "hidraw") continue;
    std::string node = "/dev/" + it->path().filename().string();
    Fd fd{open(node.c_str(), O_RDWR | O_CLOEXEC)};
    if (fd.fd >= 0 && vendorPage(fd.fd)) return node;
  }
  return {};
}

std::optional<ViaKeymap> readViaKeymap(const std::string& hidraw, int replyMs, std::string& error) {
  Fd fd{open(hidraw.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) {
    error = hidraw + ": " + std::strerror(errno);
    return std::nullopt;
  }
  ViaKeymap keymap;
  // A failed identity query only leaves revision empty, while a failed key request below drops the
  // whole keymap, so a returned one has all 12 entries.
  std::uint8_t request[32] = {0}, reply[32] = {0};
  // The identity query: byte 0 is 0x00; the reply names the revision.
  if (exchange(fd.fd, request, reply, replyMs) && std::memcmp(reply + 1, "RPLMV", 5) == 0 && reply[6] == 0x01)
    keymap.revision = reply[7];
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 6; ++column) {
      std::memset(request, 0, sizeof request);
      request[0] = 0x04;  // VIA: get keycode (layer, row, column)
      request[2] = static_cast<std::uint8_t>(row);
      request[3] = static_cast<std::uint8_t>(column);
      if (!exchange(fd.fd, request, reply, replyMs) || reply[2] != row || reply[3] != column) {
        error = "no VIA answer for row " + std::to_string(row) + " column " + std::to_string(column);
        return std::nullopt;
      }
      // The keycode comes high byte first: 0x52 then 0x01 gives 0x5201. Row 1, column 2 lands at
      // index 8.
      keymap.layer0[static_cast<std::size_t>(row * 6 + column)] = static_cast<std::uint16_t>(reply[4] << 8 | reply[5]);
    }
  }
  return keymap;
}

}  // namespace velto::vm
