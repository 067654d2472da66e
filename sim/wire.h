#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"

// The bus as the stand-in libraries see it: devices as they enumerate, and
// transfers to and from them. Every call is one locked operation on the
// folder; the waiting for replies happens on the model's clock outside the
// lock, so other processes keep going meanwhile.
namespace velto::sim {

struct UsbDevice {
  std::optional<std::size_t> keyboard;  // nullopt for an OtherDevice
  std::uint64_t session = 0;            // identity of this appearance on the bus
  Mode mode = Mode::absent;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;
  BootloaderLook bootloader;  // descriptors and strings while in bootloader mode
  std::string manufacturer;   // string descriptor 1
  std::string product;        // string descriptor 2 (and the HID product string)
  std::string serial;         // string descriptor 3
  int rawHidInterfaces = 0;   // matching raw-HID interfaces in application mode
  bool hidrawListed = false;  // its hidraw nodes exist (they follow the USB device)
  bool hidOpenRefused = false;
};

// A reply the device has produced and the host has not read yet.
struct PendingReply {
  Bytes bytes;
  std::chrono::nanoseconds readyAt{0};
  bool survivesDeparture = false;  // sent before the device left the bus
};

enum class WireStatus { ok, noDevice, io, timeout };

class Wire {
 public:
  // Throws std::runtime_error when `dir` is no bus folder.
  explicit Wire(std::filesystem::path dir);

  std::vector<UsbDevice> devices();
  bool present(std::size_t keyboard, std::uint64_t session);

  // One request to the bootloader's OUT endpoint; its reply, if any, is
  // stored in `reply` for the IN transfer.
  WireStatus bulkOut(std::size_t keyboard, std::uint64_t session, const Bytes& request,
                     std::optional<PendingReply>& reply);
  // Waits up to `timeout` for `reply` and moves it into `out`.
  WireStatus bulkIn(std::size_t keyboard, std::uint64_t session, std::optional<PendingReply>& reply,
                    std::chrono::nanoseconds timeout, Bytes& out);

  // One 32-byte output report (report ID already stripped); its input
  // report, if any, joins `queue`.
  WireStatus hidWrite(std::size_t keyboard, std::uint64_t session, const Bytes& report,
                      std::deque<PendingReply>& queue);
  // Waits up to `timeout` for the first queued input report.
  WireStatus hidRead(std::size_t keyboard, std::uint64_t session, std::deque<PendingReply>& queue,
                     std::chrono::nanoseconds timeout, Bytes& out);

  // The key reports numbered above `after` that the bus still keeps, oldest
  // first; `latest` is set to the number of the last one sent.
  std::vector<KeyReport> keyReports(std::uint64_t after, std::uint64_t& latest);

  // Records resources taken or given back by a stand-in's caller.
  void count(std::uint64_t ResourceCounters::*counter);

 private:
  std::filesystem::path dir_;
};

}  // namespace velto::sim
