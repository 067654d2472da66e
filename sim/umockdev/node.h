#pragma once

#include <umockdev.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// One emulated device node in the test bed: the umockdev handler that every
// file descriptor opened on it talks to. The preload library forwards each
// ioctl, read and write of such a descriptor to the test bed's worker thread,
// where the subclass answers it; every answer ends in one complete().
namespace velto::sim::umockdev {

// Nodes are shared: a pending timer of the worker thread keeps its node alive.
class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(std::string devnode);
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& devnode() const { return devnode_; }
  UMockdevIoctlBase* handler() const { return handler_; }

  // Descriptors opened on the node so far, and still open now.
  int opens() const { return opens_; }
  int openNow() const { return openNow_; }

  // The device left the bus: from now on the node answers as the kernel does
  // for a removed device. Any thread.
  virtual void markGone() = 0;

 protected:
  virtual void ioctl(UMockdevIoctlClient* client) = 0;
  virtual void read(UMockdevIoctlClient* client);
  virtual void write(UMockdevIoctlClient* client);
  // A descriptor was opened, before its first request. Worker thread.
  virtual void opened(UMockdevIoctlClient*) {}
  // The descriptor was closed. Worker thread.
  virtual void closed(UMockdevIoctlClient*) {}

 private:
  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  // umockdev tells of no closed descriptor, so the worker thread looks for
  // them while any is open. Returns whether to look again.
  bool pruneClosed();

  std::string devnode_;
  UMockdevIoctlBase* handler_;
  std::atomic<int> opens_{0};
  std::atomic<int> openNow_{0};
  std::vector<UMockdevIoctlClient*> clients_;  // worker thread only; references held
};

// Answers the client's pending request: result and errno, as the syscall
// returns them.
void answer(UMockdevIoctlClient* client, long result, int error = 0);

// The client memory behind the ioctl argument (a pointer), `size` bytes; null
// when the pointer cannot be read. The caller owns the reference.
UMockdevIoctlData* argument(UMockdevIoctlClient* client, std::size_t size);

}  // namespace velto::sim::umockdev
