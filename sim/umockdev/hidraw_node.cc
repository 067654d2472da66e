/*
 * Plays a hidraw device node for clients of umockdev, answering their ioctl, write and read
 * requests. A write goes to the wire, and its replies land in the queues of the known clients; a
 * read takes the front reply once its time has come. updateDoorbell keeps a byte waiting in a
 * terminal while a reply is ready or the node is gone, so it must run after a change to the queues
 * or gone_. mutex_ guards that shared state, and gone_ is not cleared once set.
 */
#include "sim/umockdev/hidraw_node.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <linux/input.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velto::sim::umockdev {
namespace {

struct Unref {
  void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
using Data = std::unique_ptr<UMockdevIoctlData, Unref>;

std::chrono::nanoseconds now() { return modelClock().uptime(); }

// Only the front counts, so a reply waits behind an earlier one even if its own time has come.
bool ready(const std::deque<PendingReply>& queue) { return !queue.empty() && queue.front().readyAt <= now(); }

}  // namespace

// The node keeps its own device value, so its wire calls go on using the session it was made with.
HidrawNode::HidrawNode(std::string devnode, Wire& wire, UsbDevice device, HidRole role, Bytes reportDescriptor,
                       std::function<void()> changed)
    : Node(std::move(devnode)),
      wire_(wire),
      device_(std::move(device)),
      role_(role),
      reportDescriptor_(std::move(reportDescriptor)),
      changed_(std::move(changed)) {}

HidrawNode::~HidrawNode() {
  if (slave_ >= 0) ::close(slave_);
}

void HidrawNode::useTerminal(int master) {
  std::lock_guard lock(mutex_);
  master_ = master;
  char name[128];
  // The test bed's own end of the reader's side, to empty it again.
  if (master >= 0 && ::ptsname_r(master, name, sizeof name) == 0) {
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
}

// Leaves the bell wanted for good, so a polling client wakes and learns of the loss from its next
// call.
void HidrawNode::markGone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  updateDoorbell();
}

// The caller must hold mutex_. rung_ keeps it to one byte at a time. Clients share the bell, so
// one without a ready reply may wake too and gets EAGAIN from read.
void HidrawNode::updateDoorbell() {
  const bool wanted =
      gone_ || std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return ready(c.second.queue); });
  if (wanted && !rung_ && master_ >= 0) {
    rung_ = ::write(master_, "!", 1) == 1;
  } else if (!wanted && rung_ && slave_ >= 0) {
    ::tcflush(slave_, TCIFLUSH);
    rung_ = false;
  }
  if (wanted) return;
  // A report that becomes ready later rings the bell then.
  std::chrono::nanoseconds next{0};
  for (const auto& [client, state] : clients_) {
    if (!state.queue.empty() && (next.count() == 0 || state.queue.front().readyAt < next)) {
      next = state.queue.front().readyAt;
    }
  }
  // Zero means no reply is pending; an equal time means its timer is already set.
  if (next.count() == 0 || next == wakeAt_) return;
  wakeAt_ = next;
  // The cast drops the fraction, so 1 ms is added to avoid waking early: 2.7 ms left becomes a 3
  // ms timer.
  const auto delay = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now()).count() + 1);
  GSource* timer = g_timeout_source_new(static_cast<guint>(delay));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        // The source owns this shared_ptr, which keeps the node alive until the timer is
        // destroyed.
        auto* node = static_cast<std::shared_ptr<HidrawNode>*>(data);
        std::lock_guard lock((*node)->mutex_);
        (*node)->wakeAt_ = std::chrono::nanoseconds(0);
        (*node)->updateDoorbell();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<HidrawNode>(std::static_pointer_cast<HidrawNode>(shared_from_this())),
      [](gpointer data) { delete static_cast<std::shared_ptr<HidrawNode>*>(data); });
  g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
}

void HidrawNode::ioctl(UMockdevIoctlClient* client) {
  {
    std::lock_guard lock(mutex_);
    if (gone_) return answer(client, -1, ENODEV);
  }
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (request == HIDIOCGRDESCSIZE) {
    Data size(argument(client, sizeof(int)));
    if (!size) return answer(client, -1, EFAULT);
    *reinterpret_cast<int*>(size->data) = static_cast<int>(reportDescriptor_.size());
    return answer(client, 0);
  }
  if (request == HIDIOCGRDESC) {
    Data descriptor(argument(client, sizeof(hidraw_report_descriptor)));
    if (!descriptor) return answer(client, -1, EFAULT);
    auto* out = reinterpret_cast<hidraw_report_descriptor*>(descriptor->data);
    if (out->size > HID_MAX_DESCRIPTOR_SIZE - 1) return answer(client, -1, EINVAL);
    // Copies no more than the client asked for and no more than the descriptor holds.
    std::memcpy(out->value, reportDescriptor_.data(), std::min<std::size_t>(out->size, reportDescriptor_.size()));
    return answer(client, 0);
  }
  if (request == HIDIOCGRAWINFO) {
    Data info(argument(client, sizeof(hidraw_devinfo)));
    if (!info) return answer(client, -1, EFAULT);
    auto* out = reinterpret_cast<hidraw_devinfo*>(info->data);
    out->bustype = BUS_USB;
    // The kernel's field is signed; the cast keeps the bits, so 0xFEED reads as -275.
    out->vendor = static_cast<__s16>(device_.vendorId);
    out->product = static_cast<__s16>(device_.productId);
    return answer(client, 0);
  }
  answer(client, -1, ENOTTY);
}

void HidrawNode::write(UMockdevIoctlClient* client) {
  UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
  const auto length = static_cast<std::size_t>(data->data_len);
  // Report ID 0 means "no numbered reports": the kernel sends the rest.
  const std::size_t skip = length > 0 && data->data[0] == 0 ? 1 : 0;
  const Bytes report(data->data + skip, data->data + length);
  // The client is told the full length: of 33 bytes with a leading 0, 32 go to the wire and the
  // result is 33.
  long result = static_cast<long>(length);
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    // First use creates the entry, so a client that has neither written nor read yet gets no
    // copies of replies.
    Client& state = clients_[client];
    if (gone_ || role_ != HidRole::rawHid || !device_.keyboard) {
      result = -1;
      error = gone_ ? ENODEV : EIO;
    } else {
      // Marks where this write's replies begin: with 1 waiting and 2 added, the other clients
      // receive the entries at 1 and 2.
      const std::size_t before = state.queue.size();
      WireStatus status = wire_.hidWrite(*device_.keyboard, device_.session, report, state.queue);
      if (status != WireStatus::ok) {
        result = -1;
        error = status == WireStatus::noDevice ? ENODEV : EIO;
        gone_ = gone_ || status == WireStatus::noDevice;
      }
      // Every open descriptor of the node gets each input report.
      for (auto& [other, otherState] : clients_) {
        if (other == client) continue;
        otherState.queue.insert(otherState.queue.end(), state.queue.begin() + static_cast<std::ptrdiff_t>(before),
                                state.queue.end());
      }
    }
    updateDoorbell();
  }
  // Called with mutex_ released, so the callback can enter this node again without deadlock.
  changed_();
  answer(client, result, error);
}

void HidrawNode::read(UMockdevIoctlClient* client) {
  UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
  std::lock_guard lock(mutex_);
  Client& state = clients_[client];
  long result = -1;
  int error = EAGAIN;  // nothing to read; hidapi reads only after poll() said so
  if (gone_ || !device_.keyboard) {
    error = EIO;
  } else if (ready(state.queue)) {
    Bytes report;
    WireStatus status =
        wire_.hidRead(*device_.keyboard, device_.session, state.queue, std::chrono::nanoseconds(0), report);
    if (status == WireStatus::ok) {
      // A buffer shorter than the report gets only its first bytes.
      const std::size_t n = std::min(report.size(), static_cast<std::size_t>(data->data_len));
      std::memcpy(data->data, report.data(), n);
      result = static_cast<long>(n);
    } else if (status == WireStatus::noDevice) {
      gone_ = true;
      error = EIO;
    }
  }
  updateDoorbell();
  answer(client, result, error);
}

// Drops the client's unread replies; the bell then falls silent unless another client has one
// ready or the node is gone.
void HidrawNode::closed(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  clients_.erase(client);
  updateDoorbell();
}

}  // namespace velto::sim::umockdev
