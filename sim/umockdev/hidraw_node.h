#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sim/umockdev/descriptors.h"
#include "sim/umockdev/node.h"
#include "sim/wire.h"

// /dev/hidrawN of one HID interface of an application-mode keyboard. Writes
// are output reports (hidapi's report-ID byte 0 first, stripped as the kernel
// does for a device without numbered reports) handed to the model; the input
// reports it answers wait, one per read, for every descriptor open on the node.
//
// The node is a pseudo-terminal, so a reader's poll() is real: the test bed
// keeps one byte in it while a report is ready (or the device is gone) and
// flushes it when nothing is, and the read itself is answered here. The
// ioctls are the hidraw ones: report descriptor size and bytes, raw info.
namespace velto::sim::umockdev {

class HidrawNode final : public Node {
 public:
  HidrawNode(std::string devnode, Wire& wire, UsbDevice device, HidRole role, Bytes reportDescriptor,
             std::function<void()> changed);
  ~HidrawNode() override;

  HidRole role() const { return role_; }
  // The pty master umockdev made for the node; the node rings it.
  void useTerminal(int master);
  void markGone() override;

 private:
  struct Client {
    std::deque<PendingReply> queue;
  };

  void ioctl(UMockdevIoctlClient* client) override;
  void read(UMockdevIoctlClient* client) override;
  void write(UMockdevIoctlClient* client) override;
  void closed(UMockdevIoctlClient* client) override;

  // Keeps the doorbell byte in the terminal exactly while a reader has
  // something to take; a report due later rings it then. Holds mutex_.
  void updateDoorbell();

  Wire& wire_;
  UsbDevice device_;
  HidRole role_;
  Bytes reportDescriptor_;
  std::function<void()> changed_;
  std::mutex mutex_;
  std::map<UMockdevIoctlClient*, Client> clients_;
  int master_ = -1;
  int slave_ = -1;
  bool rung_ = false;
  bool gone_ = false;
  std::chrono::nanoseconds wakeAt_{0};
};

}  // namespace velto::sim::umockdev
