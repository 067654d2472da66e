/*
 * Exchanges raw-HID reports through hidapi: rawHidInterfaces filters the enumerated interfaces by
 * usage, sendReport frames and writes one report, and awaitReport polls for a reply, timed by the
 * clock in process().
 */
#include "firmware/transport/raw_hid.h"

#include <cstring>
#include <cwchar>

#include "firmware/transport/process.h"
#include "firmware/transport/usb_ids.h"

namespace velto::firmware {
namespace {

// Room for any input report the interface may send, valid or not.
constexpr std::size_t kReadBufferLength = 64;

}  // namespace

bool sendReport(hid_device* device, const RawHidReport& report) {
  std::array<std::uint8_t, kRawHidReportLength + 1> framed{};  // report ID 0 first
  std::memcpy(framed.data() + 1, report.data(), report.size());
  // hid_write returns -1 on error, so failures and short writes both differ from 33.
  return hid_write(device, framed.data(), framed.size()) == static_cast<int>(framed.size());
}

RawHidInterfaces rawHidInterfaces() {
  RawHidInterfaces found;
  found.list.reset(hid_enumerate(kVendorId, kApplicationProduct));
  for (const hid_device_info* info = found.list.get(); info != nullptr; info = info->next) {
    if (info->usage_page != kRawHidUsagePage || info->usage != kRawHidUsage) continue;
    ++found.count;
    // Points into the list that `found.list` owns, so it is valid only while that list lives.
    found.last = info;
  }
  return found;
}

bool sameText(const wchar_t* actual, const wchar_t* expected) {
  return actual != nullptr && std::wcscmp(actual, expected) == 0;
}

bool awaitReport(hid_device* device, std::chrono::milliseconds limit,
                 std::chrono::milliseconds slice, const ReportAcceptor& accept) {
  platform::Clock& clock = *process().clock;
  const auto deadline = clock.uptime() + limit;
  std::array<std::uint8_t, kReadBufferLength> buffer{};
  // Checked only between slices: a 100 ms limit with 30 ms slices can end at 120 ms.
  while (clock.uptime() < deadline) {
    const auto sliceStart = clock.uptime();
    const int length =
        hid_read_timeout(device, buffer.data(), buffer.size(), static_cast<int>(slice.count()));
    if (length > 0 && accept(buffer.data(), length)) return true;
    const auto spent = clock.uptime() - sliceStart;
    // A report refused after 10 ms of a 50 ms slice costs another 40 ms, so each slice reads at
    // most one report.
    if (spent < slice) clock.sleep(slice - spent);
  }
  return false;
}

}  // namespace velto::firmware
