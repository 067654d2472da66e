#pragma once

#include <cstdint>
#include <vector>

namespace velto::firmware::testing {

// One request as the library handed it to libusb or hidapi, recorded on its
// way to the simulated keyboard. The program links with --wrap for the two
// send calls (target velto_firmware_wire_recorder), so the library itself is
// untouched.
struct Sent {
  bool hid = false;                 // hid_write, else a bulk OUT transfer
  unsigned endpoint = 0;            // bulk only
  unsigned timeoutMs = 0;           // bulk only
  std::vector<std::uint8_t> bytes;  // hid: report ID byte first
};
std::vector<Sent>& wire();

}  // namespace velto::firmware::testing
