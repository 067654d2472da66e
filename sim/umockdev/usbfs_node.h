#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/umockdev/node.h"
#include "sim/wire.h"

// /dev/bus/usb/BBB/DDD of one device appearance, answering the usbdevfs
// ioctls libusb's Linux backend issues: capabilities, claim and release,
// kernel-driver query, detach (disconnect-claim or the IOCTL disconnect) and
// re-attach, and URBs: control transfers for string descriptors, bulk
// transfers to the bootloader's endpoints through the model, reaping without
// delay, discarding. A device that leaves the bus completes its pending URBs
// with -ESHUTDOWN, then answers -ENODEV, as the kernel does after a
// disconnect.
namespace velto::sim::umockdev {

// Host-side state of the device's interface 0: a kernel driver bound to it
// when the device appears (none by default), and what callers did with it.
struct DriverRecord {
  std::optional<std::string> driver;  // bound at appearance
  bool bound = false;                 // bound now
  int detached = 0;
  int reattached = 0;
};

// Open handles, claims and the driver as the test bed saw them.
struct UsbfsRecord {
  int claims = 0;       // successful claims
  int claimedNow = 0;
  DriverRecord driver;
};

class UsbfsNode final : public Node {
 public:
  // `changed` is called after each request the model executed, so that the
  // bus is brought up to date before the caller learns the result.
  UsbfsNode(std::string devnode, Wire& wire, UsbDevice device, std::optional<std::string> driver,
            std::function<void()> changed);
  ~UsbfsNode() override;

  void markGone() override { gone_ = true; }
  UsbfsRecord record() const;

 private:
  struct Urb;
  struct Client;

  void ioctl(UMockdevIoctlClient* client) override;
  void closed(UMockdevIoctlClient* client) override;

  void submit(UMockdevIoctlClient* client);
  void reap(UMockdevIoctlClient* client, int attempt);
  void discard(UMockdevIoctlClient* client);
  void claim(UMockdevIoctlClient* client, bool detachFirst);
  void release(UMockdevIoctlClient* client);
  void driverQuery(UMockdevIoctlClient* client);
  void driverCommand(UMockdevIoctlClient* client);

  void bulkOut(Client& state, Urb& urb);
  void progress(Client& state);
  bool claimFor(UMockdevIoctlClient* client, unsigned interface, int& error);
  bool hasInterface(unsigned interface) const;
  std::optional<std::uint8_t> interfaceOf(std::uint8_t endpoint) const;
  std::optional<Bytes> controlReply(const Bytes& setup);

  Wire& wire_;
  UsbDevice device_;
  std::function<void()> changed_;
  std::atomic<bool> gone_{false};
  std::map<UMockdevIoctlClient*, Client> clients_;  // worker thread only
  std::map<unsigned, UMockdevIoctlClient*> claimedBy_;
  mutable std::mutex recordMutex_;
  UsbfsRecord record_;
};

}  // namespace velto::sim::umockdev
