/*
 * Plays the kernel's usbdevfs for one device node. ioctl() dispatches the requests: submit()
 * queues a URB for its descriptor, with control and OUT transfers finished on the spot, while IN
 * transfers wait until reap() calls progress() and the held reply is due. Claims and the bound
 * driver decide who may use an interface; they change under recordMutex_, because record() can be
 * called from another thread. The device may leave at any point, after which only a reply that
 * survives the departure can still be fetched.
 */
#include "sim/umockdev/usbfs_node.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "sim/umockdev/descriptors.h"

namespace velto::sim::umockdev {
namespace {

// The last flag promises that finished URBs can be reaped after a disconnect, which is why ioctl()
// serves reaps ahead of its check for a departed device.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// A reap that finds nothing done waits this long for a pending URB before it
// says EAGAIN. The node is a plain file, so libusb's poll() never blocks on
// it; the pause keeps its event loop from spinning while a reply is due.
constexpr guint kReapPauseMs = 2;
// A control URB's buffer starts with the 8-byte setup packet; the data stage follows it.
constexpr std::size_t kSetupLength = 8;

struct Unref {
  void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
using Data = std::unique_ptr<UMockdevIoctlData, Unref>;

// Views the resolved bytes as a T; the caller must have resolved at least sizeof(T) of them.
template <typename T>
T* as(UMockdevIoctlData* data) {
  return reinterpret_cast<T*>(data->data);
}

// The argument's own value, not the memory it points to. A discard names its URB by address, so
// the address is all that is needed.
unsigned long pointerArgument(UMockdevIoctlClient* client) {
  unsigned long value = 0;
  std::memcpy(&value, umockdev_ioctl_client_get_arg(client)->data, sizeof value);
  return value;
}

}  // namespace

// One submitted URB: the client's URB struct and buffer, resolved into the
// test bed, and its result once it is done.
struct UsbfsNode::Urb {
  UMockdevIoctlData* data = nullptr;    // owned reference
  UMockdevIoctlData* buffer = nullptr;  // kept alive by `data`
  // Set once the result is final; reap() hands over only such URBs.
  bool done = false;
  // Zero or a negative errno, as the kernel puts it into the URB.
  int status = 0;
  int actual = 0;
  Bytes in;  // data for the client's buffer, at `inOffset`
  std::size_t inOffset = 0;

  usbdevfs_urb* urb() const { return as<usbdevfs_urb>(data); }
};

// One open descriptor: its URBs in submission order and the reply the
// bootloader holds for it.
struct UsbfsNode::Client {
  // The order matters: reap() returns the first finished URB, and a reply goes to the oldest one
  // waiting.
  std::vector<Urb> urbs;
  std::optional<PendingReply> reply;
};

// A driver given here counts as bound from the start, so interface 0 cannot be claimed until it is
// detached.
UsbfsNode::UsbfsNode(std::string devnode, Wire& wire, UsbDevice device, std::optional<std::string> driver,
                     std::function<void()> changed)
    : Node(std::move(devnode)), wire_(wire), device_(std::move(device)), changed_(std::move(changed)) {
  record_.driver.driver = std::move(driver);
  record_.driver.bound = record_.driver.driver.has_value();
}

// URBs that were never reaped still own their reference. The buffers need no release of their own,
// as they belong to the URB's data.
UsbfsNode::~UsbfsNode() {
  for (auto& [client, state] : clients_) {
    for (Urb& urb : state.urbs) g_object_unref(urb.data);
  }
}

UsbfsRecord UsbfsNode::record() const {
  std::lock_guard lock(recordMutex_);
  return record_;
}

void UsbfsNode::ioctl(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (request == USBDEVFS_REAPURBNDELAY) return reap(client, 0);
  // A reply the device sent before it left can still be fetched.
  if (request == USBDEVFS_SUBMITURB) return submit(client);
  // Everything below needs a device that is present, even giving an interface back.
  if (gone_) return answer(client, -1, ENODEV);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      Data caps(argument(client, sizeof(std::uint32_t)));
      if (!caps) return answer(client, -1, EFAULT);
      *as<std::uint32_t>(caps.get()) = kCapabilities;
      return answer(client, 0);
    }
    case USBDEVFS_DISCARDURB: return discard(client);
    case USBDEVFS_CLAIMINTERFACE: return claim(client, false);
    case USBDEVFS_DISCONNECT_CLAIM: return claim(client, true);
    case USBDEVFS_RELEASEINTERFACE: return release(client);
    case USBDEVFS_GETDRIVER: return driverQuery(client);
    case USBDEVFS_IOCTL: return driverCommand(client);
    // This includes the blocking reap: only the variant without delay is served.
    default: return answer(client, -1, ENOTTY);
  }
}

// Drops what the descriptor left behind: its URBs, finished or not, its held reply and its claims.
void UsbfsNode::closed(UMockdevIoctlClient* client) {
  auto found = clients_.find(client);
  if (found != clients_.end()) {
    for (Urb& urb : found->second.urbs) g_object_unref(urb.data);
    clients_.erase(found);
  }
  // Closing gives claimed interfaces back; a detached driver stays detached.
  std::lock_guard lock(recordMutex_);
  for (auto it = claimedBy_.begin(); it != claimedBy_.end();) {
    if (it->second != client) {
      ++it;
      continue;
    }
    it = claimedBy_.erase(it);
    --record_.claimedNow;
  }
}

// Takes a URB in. The reference in urb.data is ours until the URB is queued, so each refusal on
// the way releases it. A transfer that fails on the bus still answers 0 here; the caller learns of
// the failure from the URB's status when it reaps.
void UsbfsNode::submit(UMockdevIoctlClient* client) {
  Urb urb;
  urb.data = argument(client, sizeof(usbdevfs_urb));
  if (!urb.data) return answer(client, -1, EFAULT);
  usbdevfs_urb* u = urb.urb();
  // A negative length counts as zero, so it cannot turn into a huge size.
  const auto length = static_cast<std::size_t>(std::max(u->buffer_length, 0));
  GError* error = nullptr;
  if (length > 0) {
    // Follows the buffer pointer inside the URB struct; without a length there is nothing to
    // resolve and the pointer stays null.
    urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer), length, &error);
    if (error) g_error_free(error);
    if (!urb.buffer) {
      g_object_unref(urb.data);
      return answer(client, -1, EFAULT);
    }
    g_object_unref(urb.buffer);  // the URB's data holds it
  }
  const Bytes bytes = urb.buffer ? Bytes(urb.buffer->data, urb.buffer->data + length) : Bytes{};
  Client& state = clients_[client];
  // After the departure an IN transfer is still taken if the reply held for this descriptor
  // outlives the device; other transfers get ENODEV.
  const bool replyLeft = (u->endpoint & 0x80) && state.reply && state.reply->survivesDeparture;
  if (gone_ && !replyLeft) {
    g_object_unref(urb.data);
    return answer(client, -1, ENODEV);
  }

  if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
    // Control transfers go to endpoint 0 only, and without a complete setup packet there is no
    // request to read.
    if (u->endpoint != 0 || bytes.size() < kSetupLength) {
      g_object_unref(urb.data);
      return answer(client, -1, EINVAL);
    }
    urb.done = true;
    std::optional<Bytes> reply = controlReply(bytes);
    if (!reply) {
      // A request the device does not know stalls, which libusb sees as a pipe error on reaping.
      urb.status = -EPIPE;
    } else {
      // The length the host asks for, low byte first: 0x04 0x01 is 260. The shortest of the reply,
      // this length and the room behind the setup packet wins, so asking for 2 bytes of a 20-byte
      // string descriptor returns 2.
      const std::size_t wanted = bytes[6] | bytes[7] << 8;
      urb.in.assign(reply->begin(), reply->begin() + std::min({reply->size(), wanted, length - kSetupLength}));
      urb.inOffset = kSetupLength;
      urb.actual = static_cast<int>(urb.in.size());
    }
    state.urbs.push_back(std::move(urb));
    return answer(client, 0);
  }

  // The endpoint address includes the direction bit, and each one belongs to an interface that
  // must be claimed before data moves.
  std::optional<std::uint8_t> interface = interfaceOf(u->endpoint);
  if (u->type != USBDEVFS_URB_TYPE_BULK || !interface) {
    g_object_unref(urb.data);
    return answer(client, -1, u->type != USBDEVFS_URB_TYPE_BULK ? EINVAL : ENOENT);
  }
  // usbfs claims an interface on its first use when nobody did.
  int claimError = 0;
  if (!claimFor(client, *interface, claimError)) {
    g_object_unref(urb.data);
    return answer(client, -1, claimError);
  }
  // OUT transfers finish right here; an IN transfer is queued unfinished and waits for a reply.
  if (!(u->endpoint & 0x80)) {
    urb.done = true;
    urb.actual = static_cast<int>(bytes.size());
    // A device without a keyboard behind it accepts the bytes and reports them as sent.
    if (device_.keyboard) {
      WireStatus status = wire_.bulkOut(*device_.keyboard, device_.session, bytes, state.reply);
      // The bus may know of the departure before markGone() is called, so the node takes note of
      // it now.
      if (status == WireStatus::noDevice) gone_ = true;
      if (status != WireStatus::ok) {
        urb.actual = 0;
        urb.status = status == WireStatus::noDevice ? -ESHUTDOWN : -EPROTO;
      }
    }
  }
  state.urbs.push_back(std::move(urb));
  // What the request did to the bus is visible before the caller goes on.
  changed_();
  answer(client, 0);
}

// Finishes those waiting URBs that can be finished now. It runs only from reap(), so a reply that
// falls due stays untouched until the client asks.
void UsbfsNode::progress(Client& state) {
  for (Urb& urb : state.urbs) {
    if (urb.done) continue;
    // No more data can come, so the wait ends with a shutdown error instead of lasting forever.
    if (gone_ && !(state.reply && state.reply->survivesDeparture)) {
      urb.done = true;
      urb.status = -ESHUTDOWN;
      continue;
    }
    // The wire is asked only once the reply is due, and with a zero timeout, so the worker thread
    // does not block here.
    const bool due = state.reply && (state.reply->readyAt <= modelClock().uptime());
    if (!due || !device_.keyboard) continue;
    Bytes reply;
    WireStatus status = wire_.bulkIn(*device_.keyboard, device_.session, state.reply, std::chrono::nanoseconds(0), reply);
    // Still nothing to take: the URB stays queued for the next reap.
    if (status == WireStatus::timeout) continue;
    urb.done = true;
    if (status == WireStatus::noDevice) {
      gone_ = true;
      urb.status = -ESHUTDOWN;
      continue;
    }
    // A reply longer than the buffer is cut and marked: 64 bytes into 32 give 32 and EOVERFLOW,
    // while 20 into 64 give 20 and no error.
    const auto room = static_cast<std::size_t>(urb.urb()->buffer_length);
    urb.in.assign(reply.begin(), reply.begin() + std::min(reply.size(), room));
    urb.actual = static_cast<int>(urb.in.size());
    urb.status = reply.size() > room ? -EOVERFLOW : 0;
  }
}

// Hands the oldest finished URB back to the client. Attempt 0 is the client's request; if its URBs
// are all still waiting, a timer calls again with attempt 1, which answers whatever it finds.
void UsbfsNode::reap(UMockdevIoctlClient* client, int attempt) {
  Client& state = clients_[client];
  progress(state);
  auto done = std::find_if(state.urbs.begin(), state.urbs.end(), [](const Urb& u) { return u.done; });
  if (done == state.urbs.end()) {
    const bool pending = !state.urbs.empty();
    // With the device gone and the queue empty nothing can follow, so the client hears ENODEV
    // rather than EAGAIN and can stop asking.
    if (gone_ && !pending) return answer(client, -1, ENODEV);
    if (!pending || attempt > 0) return answer(client, -1, EAGAIN);
    struct Retry {
      std::shared_ptr<UsbfsNode> node;
      UMockdevIoctlClient* client;
    };
    // The retry holds a reference to both the client and the node, as either could go away during
    // the pause. The destroy function releases them when the source ends, whether or not the retry
    // got to answer.
    g_object_ref(client);
    GSource* pause = g_timeout_source_new(kReapPauseMs);
    g_source_set_callback(
        pause,
        [](gpointer data) -> gboolean {
          auto* retry = static_cast<Retry*>(data);
          // A client that closed in the meantime has nobody waiting for an answer.
          if (umockdev_ioctl_client_get_connected(retry->client)) retry->node->reap(retry->client, 1);
          return G_SOURCE_REMOVE;
        },
        new Retry{std::static_pointer_cast<UsbfsNode>(shared_from_this()), client},
        [](gpointer data) {
          auto* retry = static_cast<Retry*>(data);
          g_object_unref(retry->client);
          delete retry;
        });
    g_source_attach(pause, g_main_context_get_thread_default());
    g_source_unref(pause);
    // No answer yet: the client's ioctl stays blocked until the retry completes it.
    return;
  }

  // Resolved before the URB leaves the queue, so after a bad pointer the URB can still be reaped.
  Data pointer(argument(client, sizeof(void*)));
  if (!pointer) return answer(client, -1, EFAULT);
  Urb urb = std::move(*done);
  state.urbs.erase(done);
  urb.urb()->status = urb.status;
  urb.urb()->actual_length = urb.actual;
  // The data was cut to the buffer when the URB finished. For control transfers it goes behind the
  // setup packet, which stays as it was.
  if (!urb.in.empty()) std::memcpy(urb.buffer->data + urb.inOffset, urb.in.data(), urb.in.size());
  // The client's pointer now names its URB; the URB and its buffer are
  // written back with the answer.
  umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb.data);
  g_object_unref(urb.data);
  answer(client, 0);
}

// Cancels a waiting URB. It stays queued with ENOENT as its status, since the client must still
// reap it to get it back, and a held reply is left for the next IN transfer. A URB that is already
// finished cannot be cancelled and gives EINVAL.
void UsbfsNode::discard(UMockdevIoctlClient* client) {
  const unsigned long address = pointerArgument(client);
  Client& state = clients_[client];
  for (Urb& urb : state.urbs) {
    if (urb.data->client_addr != address || urb.done) continue;
    urb.done = true;
    urb.status = -ENOENT;
    return answer(client, 0);
  }
  answer(client, -1, EINVAL);
}

bool UsbfsNode::hasInterface(unsigned interface) const {
  const auto interfaces = interfacesOf(device_);
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const Interface& i) { return i.number == interface; });
}

// Matches the whole address, so 0x81 and 0x01 are different endpoints.
std::optional<std::uint8_t> UsbfsNode::interfaceOf(std::uint8_t endpoint) const {
  for (const Interface& i : interfacesOf(device_)) {
    if (std::find(i.endpoints.begin(), i.endpoints.end(), endpoint) != i.endpoints.end()) return i.number;
  }
  return std::nullopt;
}

// Gives the interface to the client if it is free. Claiming again what the client already holds
// succeeds without being counted twice. `error` has a meaning only when the result is false.
bool UsbfsNode::claimFor(UMockdevIoctlClient* client, unsigned interface, int& error) {
  std::lock_guard lock(recordMutex_);
  auto owner = claimedBy_.find(interface);
  if (owner != claimedBy_.end()) {
    error = EBUSY;
    return owner->second == client;
  }
  if (!hasInterface(interface)) {
    error = ENOENT;
    return false;
  }
  // Only interface 0 can have a kernel driver, and while it is bound the claim fails until
  // somebody detaches it.
  if (interface == 0 && record_.driver.bound) {
    error = EBUSY;
    return false;
  }
  claimedBy_[interface] = client;
  ++record_.claims;
  ++record_.claimedNow;
  return true;
}

// Serves both the plain claim and the one that detaches a driver first. The second sorts out who
// holds the interface and then ends in claimFor() like the first.
void UsbfsNode::claim(UMockdevIoctlClient* client, bool detachFirst) {
  unsigned interface = 0;
  Data arg(argument(client, detachFirst ? sizeof(usbdevfs_disconnect_claim) : sizeof(unsigned)));
  if (!arg) return answer(client, -1, EFAULT);
  if (detachFirst) {
    const auto* request = as<usbdevfs_disconnect_claim>(arg.get());
    interface = request->interface;
    if (!hasInterface(interface)) return answer(client, -1, EINVAL);
    std::unique_lock lock(recordMutex_);
    auto owner = claimedBy_.find(interface);
    // A claim by any descriptor shows up as the driver "usbfs", as it does in the kernel.
    const std::optional<std::string> driver =
        owner != claimedBy_.end() ? std::optional<std::string>("usbfs")
        : interface == 0 && record_.driver.bound ? record_.driver.driver
                                                 : std::nullopt;
    if (owner != claimedBy_.end() && owner->second == client) return answer(client, 0);
    if (driver) {
      const bool named = std::strncmp(request->driver, driver->c_str(), sizeof request->driver) == 0;
      // With "usbhid" bound, "if usbfs" is refused because the names differ, while "except usbfs"
      // goes on and detaches it.
      if ((request->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) return answer(client, -1, EBUSY);
      if ((request->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named) return answer(client, -1, EBUSY);
      // Another descriptor's claim is not taken over, whatever the flags say.
      if (*driver == "usbfs") return answer(client, -1, EBUSY);
      record_.driver.bound = false;
      ++record_.driver.detached;
    }
    // claimFor() locks the same mutex, so it has to be free by then.
    lock.unlock();
  } else {
    interface = *as<unsigned>(arg.get());
  }
  int error = 0;
  if (!claimFor(client, interface, error)) return answer(client, -1, error);
  answer(client, 0);
}

// Only the descriptor that holds the claim can give it back. A driver detached earlier is not
// bound again by this; that takes a connect command.
void UsbfsNode::release(UMockdevIoctlClient* client) {
  Data arg(argument(client, sizeof(unsigned)));
  if (!arg) return answer(client, -1, EFAULT);
  const unsigned interface = *as<unsigned>(arg.get());
  if (!hasInterface(interface)) return answer(client, -1, ENOENT);
  std::lock_guard lock(recordMutex_);
  auto owner = claimedBy_.find(interface);
  if (owner == claimedBy_.end() || owner->second != client) return answer(client, -1, EINVAL);
  claimedBy_.erase(owner);
  --record_.claimedNow;
  answer(client, 0);
}

void UsbfsNode::driverQuery(UMockdevIoctlClient* client) {
  Data arg(argument(client, sizeof(usbdevfs_getdriver)));
  if (!arg) return answer(client, -1, EFAULT);
  auto* query = as<usbdevfs_getdriver>(arg.get());
  std::lock_guard lock(recordMutex_);
  std::string name;
  if (claimedBy_.count(query->interface)) {
    name = "usbfs";
  } else if (query->interface == 0 && record_.driver.bound) {
    name = *record_.driver.driver;
  } else {
    return answer(client, -1, ENODATA);
  }
  std::memset(query->driver, 0, sizeof query->driver);
  // One byte less than the field is copied at most, so the zero from the memset always ends the
  // name.
  std::memcpy(query->driver, name.data(), std::min(name.size(), sizeof query->driver - 1));
  answer(client, 0);
}

void UsbfsNode::driverCommand(UMockdevIoctlClient* client) {
  Data arg(argument(client, sizeof(usbdevfs_ioctl)));
  if (!arg) return answer(client, -1, EFAULT);
  const auto* command = as<usbdevfs_ioctl>(arg.get());
  // The sign is checked before the cast, which would turn -1 into a large number.
  if (command->ifno < 0 || !hasInterface(static_cast<unsigned>(command->ifno))) return answer(client, -1, EINVAL);
  const auto interface = static_cast<unsigned>(command->ifno);
  std::lock_guard lock(recordMutex_);
  // At most one of these two is true: a claim is refused while the driver is bound, and binding is
  // refused while a claim exists.
  const bool claimed = claimedBy_.count(interface) > 0;
  const bool bound = interface == 0 && record_.driver.bound;
  if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
    if (claimed) {
      // Disconnecting a claimed interface ends the claim, whichever descriptor holds it.
      claimedBy_.erase(interface);
      --record_.claimedNow;
    } else if (bound) {
      record_.driver.bound = false;
      ++record_.driver.detached;
    } else {
      return answer(client, -1, ENODATA);
    }
    return answer(client, 0);
  }
  if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
    if (claimed || bound) return answer(client, -1, EBUSY);
    if (interface != 0 || !record_.driver.driver) return answer(client, 0);  // no driver wants it
    record_.driver.bound = true;
    ++record_.driver.reattached;
    // The result counts the drivers attached: 1 here, 0 above where none wants the interface.
    return answer(client, 1);
  }
  answer(client, -1, ENOTTY);
}

// Answers string descriptor requests and nothing else; no value makes the caller stall the
// transfer. The bytes 80 06 02 03 ask for string 2, the product name, and string 0 is the list of
// languages. The caller has checked that the setup packet is complete.
std::optional<Bytes> UsbfsNode::controlReply(const Bytes& setup) {
  const std::uint8_t requestType = setup[0], request = setup[1];
  const std::uint8_t index = setup[2], type = setup[3];
  if (requestType != 0x80 || request != 0x06 || type != 0x03) return std::nullopt;
  if (index == 0) return languageDescriptor();
  const std::string* text = index == 1 ? &device_.manufacturer
                            : index == 2 ? &device_.product
                            : index == 3 ? &device_.serial
                                         : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return stringDescriptor(*text);
}

}  // namespace velto::sim::umockdev
