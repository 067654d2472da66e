/*
 * Records outgoing bulk transfers and HID writes, then passes each call on with its arguments
 * unchanged. The linker's --wrap option routes calls to the __wrap_ functions and lets __real_
 * reach the originals. Records gather in call order in the one list behind wire(), before the
 * send, so failed sends appear too.
 */
#include "firmware/testing/wire_recorder.h"

#include <hidapi.h>
#include <libusb.h>

extern "C" {
int __real_libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                int length, int* transferred, unsigned int timeout);
int __real_hid_write(hid_device* device, const unsigned char* data, size_t length);

int __wrap_libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                int length, int* transferred, unsigned int timeout) {
  // Bit 7 of an endpoint address marks IN: 0x81 is skipped, 0x01 recorded.
  if ((endpoint & 0x80) == 0 && length >= 0)
    velto::firmware::testing::wire().push_back(
        {false, endpoint, timeout, std::vector<std::uint8_t>(data, data + length)});
  return __real_libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
}

int __wrap_hid_write(hid_device* device, const unsigned char* data, size_t length) {
  velto::firmware::testing::wire().push_back({true, 0, 0, std::vector<std::uint8_t>(data, data + length)});
  return __real_hid_write(device, data, length);
}
}

namespace velto::firmware::testing {

std::vector<Sent>& wire() {
  static std::vector<Sent> sent;
  return sent;
}

}  // namespace velto::firmware::testing
