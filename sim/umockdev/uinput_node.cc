/*
 * Answers /dev/uinput for the test bed, keeping a separate Client state for each open descriptor.
 * A client sets bits and a name in its InputLook, by ioctl or by writing a whole uinput_user_dev,
 * and UI_DEV_CREATE then has the host show the device. Events written after that are recorded,
 * logged and passed to the evdev node the host returned. UI_DEV_DESTROY or closing the descriptor
 * removes the device and resets the state. mutex_ covers the event record and is not held while
 * the host is called, since the host takes its own lock.
 */
#include "sim/umockdev/uinput_node.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto::sim::umockdev {
namespace {

// Gives back the reference that comes with each resolved argument, on early returns as well.
struct Unref {
  void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
using Data = std::unique_ptr<UMockdevIoctlData, Unref>;

// The kernel reads a phys string of at most this many bytes.
constexpr std::size_t kMaxPhys = 1024;

std::chrono::nanoseconds monotonicNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::string sysnameOf(int number) { return "input" + std::to_string(number); }

// The argument of UI_SET_*BIT is the code itself.
long valueArgument(UMockdevIoctlClient* client) {
  // The argument is the number itself, not an address to follow, so its bytes are copied straight
  // out of the request's data.
  long value = 0;
  std::memcpy(&value, umockdev_ioctl_client_get_arg(client)->data, sizeof value);
  return value;
}

template <std::size_t N>
bool setIn(std::bitset<N>& bits, long code) {
  // std::bitset::set throws for a position out of range, so negative and too large codes are
  // turned away first; setBit answers them with EINVAL.
  if (code < 0 || static_cast<std::size_t>(code) >= N) return false;
  bits.set(static_cast<std::size_t>(code));
  return true;
}

}  // namespace

// If the log cannot be opened, log_ stays negative and write() skips the file; the record in
// memory works regardless.
UinputNode::UinputNode(std::string devnode, UinputHost& host, const std::string& log)
    : Node(std::move(devnode)), host_(host), log_(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}

UinputNode::~UinputNode() {
  if (log_ >= 0) ::close(log_);
}

std::vector<UinputEvent> UinputNode::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void UinputNode::opened(UMockdevIoctlClient* client) { clients_[client]; }

void UinputNode::closed(UMockdevIoctlClient* client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // A client that exits without UI_DEV_DESTROY still loses its device here, as with the kernel's
  // uinput.
  destroy(it->second);
  clients_.erase(it);
}

void UinputNode::destroy(Client& state) {
  if (state.stage == Stage::created) host_.removeVirtual(state.number);
  // Back to the initial state: bits, name and number are all forgotten, so the descriptor can set
  // up another device from nothing.
  state = Client{};
}

void UinputNode::setBit(UMockdevIoctlClient* client, Client& state, unsigned long request) {
  // The look is frozen once the device exists. Before that, bits may come ahead of UI_DEV_SETUP or
  // after it, since neither clears what the other set.
  if (state.stage == Stage::created) return answer(client, -1, EINVAL);
  const long code = valueArgument(client);
  InputLook& look = state.look;
  bool ok = false;
  switch (request) {
    case UI_SET_EVBIT: ok = setIn(look.events, code); break;
    case UI_SET_KEYBIT: ok = setIn(look.keys, code); break;
    case UI_SET_RELBIT: ok = setIn(look.relative, code); break;
    case UI_SET_ABSBIT: ok = setIn(look.absolute, code); break;
    case UI_SET_MSCBIT: ok = setIn(look.misc, code); break;
    case UI_SET_LEDBIT: ok = setIn(look.leds, code); break;
    case UI_SET_SNDBIT: ok = setIn(look.sounds, code); break;
    case UI_SET_FFBIT: ok = setIn(look.forceFeedback, code); break;
    case UI_SET_SWBIT: ok = setIn(look.switches, code); break;
    case UI_SET_PROPBIT: ok = setIn(look.properties, code); break;
    default: break;
  }
  answer(client, ok ? 0 : -1, EINVAL);
}

void UinputNode::setPhys(UMockdevIoctlClient* client, Client& state) {
  if (state.stage == Stage::created) return answer(client, -1, EINVAL);
  // The string's length is unknown: it is read one byte further at a time,
  // never past its NUL, so no read reaches memory the caller does not have.
  std::string phys;
  // For "ab" the lengths 1, 2 and 3 are read, and the NUL at the third ends the loop. The limit
  // counts the NUL, so at most 1023 characters pass. The look changes only once the whole string
  // has been read.
  for (std::size_t length = 1; length <= kMaxPhys; ++length) {
    Data text(argument(client, length));
    if (!text) return answer(client, -1, EFAULT);
    const char c = static_cast<char>(text->data[length - 1]);
    if (c == '\0') {
      state.look.phys = phys;
      return answer(client, 0);
    }
    phys += c;
  }
  answer(client, -1, EINVAL);
}

void UinputNode::ioctl(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  Client& state = clients_[client];
  switch (request) {
    case UI_GET_VERSION: {
      Data out(argument(client, sizeof(unsigned)));
      if (!out) return answer(client, -1, EFAULT);
      const unsigned version = UINPUT_VERSION;
      std::memcpy(out->data, &version, sizeof version);
      // 0, not the size: libevdev takes anything else for an old kernel.
      return answer(client, 0);
    }
    case UI_SET_EVBIT:
    case UI_SET_KEYBIT:
    case UI_SET_RELBIT:
    case UI_SET_ABSBIT:
    case UI_SET_MSCBIT:
    case UI_SET_LEDBIT:
    case UI_SET_SNDBIT:
    case UI_SET_FFBIT:
    case UI_SET_SWBIT:
    case UI_SET_PROPBIT:
      return setBit(client, state, request);
    case UI_SET_PHYS:
      return setPhys(client, state);
    case UI_DEV_SETUP: {
      if (state.stage == Stage::created) return answer(client, -1, EINVAL);
      Data in(argument(client, sizeof(uinput_setup)));
      if (!in) return answer(client, -1, EFAULT);
      uinput_setup setup{};
      std::memcpy(&setup, in->data, sizeof setup);
      if (setup.name[0] == '\0') return answer(client, -1, EINVAL);
      // The name is a fixed array that may be filled to its end without a NUL, so strnlen bounds
      // it. A repeated setup before creation replaces the name and id.
      state.look.name.assign(setup.name, strnlen(setup.name, sizeof setup.name));
      state.look.id = setup.id;
      state.stage = Stage::setUp;
      return answer(client, 0);
    }
    case UI_ABS_SETUP: {
      if (state.stage == Stage::created) return answer(client, -1, EINVAL);
      Data in(argument(client, sizeof(uinput_abs_setup)));
      if (!in) return answer(client, -1, EFAULT);
      uinput_abs_setup setup{};
      std::memcpy(&setup, in->data, sizeof setup);
      if (setup.code > ABS_MAX) return answer(client, -1, ERANGE);
      state.look.absolute.set(setup.code);
      return answer(client, 0);
    }
    case UI_DEV_CREATE: {
      if (state.stage != Stage::setUp) return answer(client, -1, EINVAL);
      // An exception must not travel out through the ioctl handler. After a failure the stage is
      // still setUp, so the client may try UI_DEV_CREATE again.
      try {
        state.node = host_.showVirtual(state.look, state.number);
      } catch (const std::exception&) {
        return answer(client, -1, ENOMEM);
      }
      state.stage = Stage::created;
      return answer(client, 0);
    }
    case UI_DEV_DESTROY:
      destroy(state);
      return answer(client, 0);
    default:
      break;
  }
  // UI_GET_SYSNAME carries the caller's buffer size inside the request number, so it cannot be a
  // case label; type, direction and number are compared without the size.
  if (_IOC_TYPE(request) == UINPUT_IOCTL_BASE && _IOC_DIR(request) == _IOC_READ &&
      _IOC_NR(request) == _IOC_NR(UI_GET_SYSNAME(0))) {
    if (state.stage != Stage::created) return answer(client, -1, ENOENT);
    const std::string name = sysnameOf(state.number);
    const std::size_t size = _IOC_SIZE(request);
    if (size == 0) return answer(client, -1, EINVAL);
    // A short buffer gets a shortened name that still ends in NUL: "input12" needs 8 bytes, and a
    // buffer of 4 receives "inp" with 4 as the answer.
    const std::size_t length = std::min(size, name.size() + 1);
    Data out(argument(client, length));
    if (!out) return answer(client, -1, EFAULT);
    std::memcpy(out->data, name.c_str(), length);
    out->data[length - 1] = '\0';
    return answer(client, static_cast<long>(length));
  }
  answer(client, -1, EINVAL);
}

void UinputNode::write(UMockdevIoctlClient* client) {
  UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
  const auto length = static_cast<std::size_t>(data->data_len);
  Client& state = clients_[client];
  if (state.stage != Stage::created) {
    // The old way to set a device up: its uinput_user_dev written whole.
    if (length != sizeof(uinput_user_dev)) return answer(client, -1, EINVAL);
    uinput_user_dev legacy{};
    std::memcpy(&legacy, data->data, sizeof legacy);
    if (legacy.name[0] == '\0') return answer(client, -1, EINVAL);
    state.look.name.assign(legacy.name, strnlen(legacy.name, sizeof legacy.name));
    state.look.id = legacy.id;
    state.stage = Stage::setUp;
    return answer(client, static_cast<long>(length));
  }
  // An empty write is answered with 0. Otherwise only whole events count: with events of 24 bytes,
  // a write of 30 handles one and answers 24.
  if (length != 0 && length < sizeof(input_event)) return answer(client, -1, EINVAL);
  const std::size_t count = length / sizeof(input_event);
  const std::string sysname = sysnameOf(state.number);
  // Taken once, so all events of one write carry the same time.
  const std::chrono::nanoseconds now = monotonicNow();
  std::string lines;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      input_event e{};
      // Copied out because the bytes in the buffer need not be aligned for an input_event.
      std::memcpy(&e, data->data + i * sizeof e, sizeof e);
      events_.push_back({sysname, state.look.name, e.type, e.code, e.value});
      lines += sysname + " " + std::to_string(e.type) + " " + std::to_string(e.code) + " " +
               std::to_string(e.value) + "\n";
      // The kernel stamps the event itself; the time written is ignored.
      state.node->input(e.type, e.code, e.value, now);
    }
  }
  // The lines of one write go out in a single call on a descriptor opened with O_APPEND, so they
  // land together at the end of the file.
  if (log_ >= 0 && !lines.empty() && ::write(log_, lines.data(), lines.size()) < 0) {
    // The in-process record still has them; a reader of the file misses them.
  }
  answer(client, static_cast<long>(count * sizeof(input_event)));
}

// A created device has nothing to deliver, which reads as EAGAIN; before creation there is no
// device, hence ENODEV.
void UinputNode::read(UMockdevIoctlClient* client) {
  // Force feedback and LED requests would come back this way; none are made.
  answer(client, -1, clients_[client].stage == Stage::created ? EAGAIN : ENODEV);
}

}  // namespace velto::sim::umockdev
