#pragma once

#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velto::firmware {

// hid_init for the length of one exchange with the running keyboard, like the
// HID manager its firmware was first driven with: nothing opened inside it
// outlives it, so no report can arrive after the owner has gone.
class HidSession {
 public:
  HidSession() : ok_(hid_init() == 0) {}
  ~HidSession() { hid_exit(); }
  HidSession(const HidSession&) = delete;
  HidSession& operator=(const HidSession&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct EnumerationFree {
  void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};
using Enumeration = std::unique_ptr<hid_device_info, EnumerationFree>;

struct HidClose {
  void operator()(hid_device* device) const { hid_close(device); }
};
using HidDevice = std::unique_ptr<hid_device, HidClose>;

// Reports of the raw-HID interface carry no report ID: 32 bytes of data, sent
// behind hidapi's report-ID byte 0x00.
inline constexpr std::size_t kRawHidReportLength = 32;
using RawHidReport = std::array<std::uint8_t, kRawHidReportLength>;

// True only when the report ID byte and all 32 bytes went out.
bool sendReport(hid_device* device, const RawHidReport& report);

// The vendor raw-HID interfaces of the application-mode keyboard. hidapi
// lists every interface of the product; only those with the raw-HID usage
// page and usage are counted.
struct RawHidInterfaces {
  Enumeration list;
  int count = 0;
  const hid_device_info* last = nullptr;  // the one interface when count is 1
};
RawHidInterfaces rawHidInterfaces();

// True when a product string from hidapi is present and exactly `expected`.
bool sameText(const wchar_t* actual, const wchar_t* expected);

// Takes one input report (`length` bytes); true when it is the awaited one.
using ReportAcceptor = std::function<bool(const std::uint8_t* report, int length)>;

// Reads input reports in `slice` long reads until `accept` takes one (true)
// or `limit` has passed on the process clock (false). A slice that ends
// early, with an error or with a report that was not taken, sleeps out its
// rest: neither a silent nor a chattering device turns the wait into a busy
// loop, and the wait follows the process clock.
bool awaitReport(hid_device* device, std::chrono::milliseconds limit,
                 std::chrono::milliseconds slice, const ReportAcceptor& accept);

}  // namespace velto::firmware
