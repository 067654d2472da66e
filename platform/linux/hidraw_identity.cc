#include "platform/linux/hidraw_identity.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace velto::platform::linux_live {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReportLength = 32;
constexpr auto kSlice = 25ms;
// VIA's answer to a command the firmware does not handle: the request back
// with this byte in front.
constexpr std::uint8_t kUnhandled = 0xFF;
constexpr std::uint8_t kGetProtocolVersion = 0x01;
constexpr std::uint8_t kGetKeycode = 0x04;
constexpr std::uint8_t kGetEncoder = 0x14;
// Protocol 9 is the oldest whose get-keycode request is (layer, row,
// column); encoder keycodes came with protocol 10.
constexpr unsigned kOldestProtocol = 9;
constexpr unsigned kEncoderProtocol = 10;
constexpr int kRows = 2, kColumns = 6, kEncoders = 2;

using Report = std::array<std::uint8_t, kReportLength>;

struct HidClose {
  void operator()(hid_device* device) const { hid_close(device); }
};

enum class Outcome { answered, unhandled, silent, gone };
enum class Verdict { reply, unhandled, other };

class Link {
 public:
  Link(hid_device* device, std::chrono::milliseconds wait) : device_(device), wait_(wait) {}

  // Sends `request` (the rest zero) and waits for the reply whose first
  // `echo` bytes repeat it.
  Outcome ask(std::initializer_list<std::uint8_t> request, std::size_t echo, Report& reply) {
    Report sent{};
    std::copy(request.begin(), request.end(), sent.begin());
    return exchange(sent, reply, [&](const Report& report) {
      if (std::memcmp(report.data(), sent.data(), echo) == 0) return Verdict::reply;
      if (report[0] == kUnhandled && std::equal(report.begin() + 1, report.end(), sent.begin() + 1))
        return Verdict::unhandled;
      return Verdict::other;  // a late reply to an earlier request, or some other report
    });
  }

  // Sends `sent` and reads reports in short slices until `judge` takes one
  // or the wait is over.
  template <typename Judge>
  Outcome exchange(const Report& sent, Report& reply, Judge judge) {
    std::array<std::uint8_t, kReportLength + 1> framed{};  // report ID 0 first
    std::memcpy(framed.data() + 1, sent.data(), sent.size());
    if (hid_write(device_, framed.data(), framed.size()) != static_cast<int>(framed.size())) return Outcome::gone;
    const auto deadline = Clock::now() + wait_;
    std::array<std::uint8_t, 64> buffer{};
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      const int slice = static_cast<int>(std::min(left, std::chrono::milliseconds(kSlice)).count());
      const int length = hid_read_timeout(device_, buffer.data(), buffer.size(), slice);
      if (length < 0) return Outcome::gone;
      if (length != static_cast<int>(kReportLength)) continue;  // nothing, or no reply of this interface
      Report report{};
      std::memcpy(report.data(), buffer.data(), kReportLength);
      switch (judge(report)) {
        case Verdict::reply:
          reply = report;
          return Outcome::answered;
        case Verdict::unhandled:
          return Outcome::unhandled;
        case Verdict::other:
          break;
      }
    }
    return Outcome::silent;
  }

 private:
  hid_device* device_;
  std::chrono::milliseconds wait_;
};

// The identity reply: 0x00 "RPLMV" 0x01, the revision, "OFFICE" at byte 22.
std::optional<int> identityRevision(const Report& reply) {
  if (reply[0] != 0x00 || std::memcmp(&reply[1], "RPLMV", 5) != 0 || reply[6] != 0x01) return std::nullopt;
  if (std::memcmp(&reply[22], "OFFICE", 6) != 0 || reply[7] == 0) return std::nullopt;
  return reply[7];
}

std::uint16_t keycodeOf(const Report& reply) { return static_cast<std::uint16_t>(reply[4] << 8 | reply[5]); }

class HidrawKeyboardIdentity final : public KeyboardIdentity {
 public:
  explicit HidrawKeyboardIdentity(std::chrono::milliseconds wait) : wait_(wait) {}

  KeyboardFirmwareInfo read(const std::string& hidraw) override {
    KeyboardFirmwareInfo info;
    if (hidraw.empty() || hid_init() != 0) return info;
    std::unique_ptr<hid_device, HidClose> device(hid_open_path(hidraw.c_str()));
    if (!device) return info;
    Link link(device.get(), wait_);
    Report reply{};

    // The identity query is all zero; its reply does not repeat it, so it
    // is matched by its own marker instead.
    const Outcome identity = link.exchange(Report{}, reply, [](const Report& report) {
      if (identityRevision(report)) return Verdict::reply;
      // A firmware without the query (the factory build) answers it as an
      // unknown VIA command.
      if (report[0] == kUnhandled && std::all_of(report.begin() + 1, report.end(), [](auto b) { return b == 0; }))
        return Verdict::unhandled;
      return Verdict::other;
    });
    if (identity == Outcome::gone) return info;
    if (identity == Outcome::answered) info.revision = identityRevision(reply);

    if (link.ask({kGetProtocolVersion}, 1, reply) != Outcome::answered) return info;
    const unsigned protocol = static_cast<unsigned>(reply[1] << 8 | reply[2]);
    if (protocol < kOldestProtocol || protocol > 0xFF) return info;

    KeyboardFirmwareInfo via = info;
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        const auto r = static_cast<std::uint8_t>(row), c = static_cast<std::uint8_t>(column);
        if (link.ask({kGetKeycode, 0, r, c}, 4, reply) != Outcome::answered) return info;
        via.layer0[static_cast<std::size_t>(row * kColumns + column)] = keycodeOf(reply);
      }
    }
    via.via = true;
    if (protocol < kEncoderProtocol) return via;
    KeyboardFirmwareInfo withEncoders = via;
    for (int encoder = 0; encoder < kEncoders; ++encoder) {
      for (int clockwise = 0; clockwise < 2; ++clockwise) {
        const auto e = static_cast<std::uint8_t>(encoder), cw = static_cast<std::uint8_t>(clockwise);
        if (link.ask({kGetEncoder, 0, e, cw}, 4, reply) != Outcome::answered) return via;
        withEncoders.encoders[static_cast<std::size_t>(encoder)][static_cast<std::size_t>(clockwise)] =
            keycodeOf(reply);
      }
    }
    withEncoders.encodersRead = true;
    return withEncoders;
  }

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace

std::unique_ptr<KeyboardIdentity> newHidrawKeyboardIdentity(std::chrono::milliseconds replyWait) {
  return std::make_unique<HidrawKeyboardIdentity>(replyWait);
}

}  // namespace velto::platform::linux_live
