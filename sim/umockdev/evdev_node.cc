/*
 * Plays the kernel's evdev handler for one input device on top of a pseudo-terminal. Events from
 * input() or write() pass through inputLocked(), which filters them, updates key and LED state and
 * collects a packet; SYN_REPORT hands the packet to deliver(), which stamps it and queues a copy
 * per open descriptor for read() to drain. updateDoorbell() keeps the terminal readable while
 * there is something to fetch. mutex_ guards the state these paths share: entry points and timer
 * callbacks take it, the private helpers expect it held. Key repeat and delayed grab answers run
 * as one-shot GLib timers.
 */
#include "sim/umockdev/evdev_node.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velto::sim::umockdev {
namespace {

// Lets an ioctl argument drop its reference on every return path, early errors included.
struct Unref {
  void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
using Data = std::unique_ptr<UMockdevIoctlData, Unref>;

// The kernel gives each reader room for 64 events (a keyboard's packets are
// short); the 64th unread one replaces the queue with SYN_DROPPED and itself.
constexpr std::size_t kQueueLength = 64;
// The order matches Event::time, because EVIOCSCLOCKID stores a position in this array as
// Client::clock and read() uses that to pick the stamp.
constexpr int kClockIds[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME};
// Long enough for the node to have noticed a descriptor closed (it looks
// every 5 ms).
constexpr guint kCloseNoticedMs = 15;

std::chrono::nanoseconds clockNow(clockid_t id) {
  timespec t{};
  ::clock_gettime(id, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Rounds down to whole microseconds: 1'500'000'999 ns becomes 1 s and 500000 us.
timeval timevalOf(std::chrono::nanoseconds t) {
  timeval v{};
  v.tv_sec = static_cast<time_t>(t.count() / 1'000'000'000);
  v.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000'000 / 1000);
  return v;
}

// Bitmaps go out as the kernel's bits_to_user sends them: whole longs up to
// the type's highest code, cut to what the caller asked for.
template <std::size_t N>
long copyBits(const std::bitset<N>& bits, UMockdevIoctlClient* client, std::size_t size) {
  // Rounds up to whole 64-bit longs: N = 768 gives (767 + 63) / 64 = 12 longs, 96 bytes. A caller
  // asking for 4 bytes gets 4, and that count is also the ioctl's return value.
  const std::size_t length = std::min(size, (N - 1 + 63) / 64 * 8);
  if (length == 0) return 0;
  Data out(argument(client, length));
  if (!out) return -EFAULT;
  // The loop below only sets bits, so the clear ones have to be zeroed here.
  std::memset(out->data, 0, length);
  for (std::size_t bit = 0; bit < N && bit / 8 < length; ++bit) {
    if (bits[bit]) out->data[bit / 8] = static_cast<std::uint8_t>(out->data[bit / 8] | 1u << (bit % 8));
  }
  return static_cast<long>(length);
}

// A string goes out with its NUL when there is room; none at all: ENOENT.
long copyString(const std::string& text, UMockdevIoctlClient* client, std::size_t size) {
  if (text.empty()) return -ENOENT;
  // For "abc", a size of 256 sends 4 bytes with the NUL, while a size of 2 sends "ab" without one.
  const std::size_t length = std::min(size, text.size() + 1);
  if (length == 0) return 0;
  Data out(argument(client, length));
  if (!out) return -EFAULT;
  std::memcpy(out->data, text.c_str(), length);
  return static_cast<long>(length);
}

// Sends a fixed-size answer; callers turn false into EFAULT.
template <typename T>
bool put(UMockdevIoctlClient* client, const T& value) {
  Data out(argument(client, sizeof value));
  if (!out) return false;
  std::memcpy(out->data, &value, sizeof value);
  return true;
}

}  // namespace

EvdevNode::EvdevNode(std::string devnode, InputLook look) : Node(std::move(devnode)), look_(std::move(look)) {}

// markGone() sets slave_ to -1 after closing it, so it is not closed twice. context_ is still null
// if the node was never opened.
EvdevNode::~EvdevNode() {
  if (slave_ >= 0) ::close(slave_);
  if (context_) g_main_context_unref(context_);
}

// Opening with O_NOCTTY keeps the terminal from becoming the test bed's own controlling one, which
// would change the outcome of the session check in markGone(). Without a usable master, slave_
// stays -1 and ptymapEntry_ empty.
void EvdevNode::useTerminal(int master, const std::string& root) {
  std::lock_guard lock(mutex_);
  master_ = master;
  char name[128];
  if (master < 0 || ::ptsname_r(master, name, sizeof name) != 0) return;
  // The test bed's own end of the readers' side, to empty it again.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // The map entry is the terminal's path with its slashes replaced: /dev/pts/5 is found as
  // _dev_pts_5 under .ptymap.
  std::string entry = name;
  std::replace(entry.begin(), entry.end(), '/', '_');
  ptymapEntry_ = root + "/dev/.ptymap/" + entry;
}

bool EvdevNode::grabbed() const {
  std::lock_guard lock(mutex_);
  return grab_ != nullptr;
}

std::bitset<KEY_CNT> EvdevNode::keysDown() const {
  std::lock_guard lock(mutex_);
  return keyState_;
}

// gone_ is set before anything else, so that later reads, writes and ioctls answer ENODEV and the
// doorbell counts as wanted for good.
void EvdevNode::markGone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  grab_ = nullptr;
  // Makes a repeat timer that is still waiting stale, so it ends without delivering.
  ++repeatRound_;
  pid_t session = 0;
  // TIOCGSID fails when the terminal is no session's controlling one. If it succeeds, the terminal
  // stays open and updateDoorbell() below wakes the pollers instead.
  if (master_ >= 0 && ::ioctl(master_, TIOCGSID, &session) != 0) {
    // No session has the terminal: closing it hangs up every descriptor.
    // Its map entry goes first, as umockdev refuses to reuse a terminal
    // number that still has one.
    ::unlink(ptymapEntry_.c_str());
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    // The -1 values keep updateDoorbell() and the destructor off descriptor numbers that may since
    // belong to something else. The waiting byte went with the terminal.
    slave_ = master_ = -1;
    rung_ = false;
    return;
  }
  updateDoorbell();
}

// Works on level, not on count: at most one byte waits, however many events are queued. The
// terminal is shared, so a poller with an empty queue can wake too and then reads EAGAIN. A
// revoked client keeps the bell rung so that its poll() returns and its read reports ENODEV.
// Flushing the slave's input takes the byte away again.
void EvdevNode::updateDoorbell() {
  bool wanted = gone_;
  for (const auto& [client, state] : clients_) wanted = wanted || state.revoked || !state.queue.empty();
  if (wanted && !rung_ && master_ >= 0) {
    // A failed write leaves rung_ false, so the next call tries again.
    rung_ = ::write(master_, "!", 1) == 1;
  } else if (!wanted && rung_ && slave_ >= 0) {
    ::tcflush(slave_, TCIFLUSH);
    rung_ = false;
  }
}

// Only takes the lock. write() already holds it and calls inputLocked() directly, as mutex_ is not
// recursive.
void EvdevNode::input(std::uint16_t type, std::uint16_t code, std::int32_t value, std::chrono::nanoseconds at) {
  std::lock_guard lock(mutex_);
  inputLocked(type, code, value, at);
}

void EvdevNode::inputLocked(std::uint16_t type, std::uint16_t code, std::int32_t value, std::chrono::nanoseconds at) {
  // EV_SYN is subject to this test too: a look without it in `events` would never get its packets
  // delivered.
  if (gone_ || type >= EV_CNT || !look_.events[type]) return;
  switch (type) {
    case EV_SYN:
      if (code == SYN_REPORT && !pending_.empty()) deliver(pending_, at);
      if (code == SYN_REPORT) pending_.clear();
      return;
    case EV_KEY:
      if (code >= KEY_CNT || !look_.keys[code]) return;
      if (value != 2) {  // a repeat changes no state
        // A second press of a key already down stops here and never reaches the packet.
        if (keyState_[code] == (value != 0)) return;
        keyState_[code] = value != 0;
      }
      // The newest press takes over the repeat. With A held and B pressed, B repeats; releasing A
      // changes nothing, and releasing B ends the repeat without A resuming.
      if (value == 1 && look_.events[EV_REP] && look_.repeat[REP_DELAY] && look_.repeat[REP_PERIOD]) {
        repeatKey_ = code;
        // The round must advance before scheduleRepeat(), which copies it into the new timer; the
        // previous key's timer then no longer matches.
        ++repeatRound_;
        scheduleRepeat(look_.repeat[REP_DELAY]);
      } else if (value == 0 && code == repeatKey_) {
        repeatKey_ = -1;
        ++repeatRound_;
      }
      break;
    case EV_LED:
      if (code >= LED_CNT || !look_.leds[code] || ledState_[code] == (value != 0)) return;
      ledState_[code] = value != 0;
      break;
    case EV_MSC:
      if (code >= MSC_CNT || !look_.misc[code]) return;
      break;
    case EV_REL:
      if (code >= REL_CNT || !look_.relative[code] || value == 0) return;
      break;
    case EV_REP:
      // The sign is checked before the cast to unsigned. A new value applies from the next timer
      // that is set, not to one already running.
      if (code >= REP_CNT || value < 0 || look_.repeat[code] == static_cast<unsigned>(value)) return;
      look_.repeat[code] = static_cast<unsigned>(value);
      break;
    default:
      return;  // nothing of the kind on these devices
  }
  // The event carries no time yet; deliver() stamps the whole packet at once.
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  pending_.push_back(event);
}

// Sets a single timer, and each firing sets the next, so a press with delay 250 and period 33
// repeats after about 250, 283 and 316 ms. The Round holds a shared_ptr, which keeps the node and
// its mutex alive until GLib destroys the callback data, after the callback has returned and
// unlocked. The node must therefore be owned by a shared_ptr.
void EvdevNode::scheduleRepeat(unsigned ms) {
  if (!context_) return;  // nobody has ever opened the node: nobody to repeat to
  struct Round {
    std::shared_ptr<EvdevNode> node;
    std::uint64_t round;
  };
  GSource* timer = g_timeout_source_new(ms);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* due = static_cast<Round*>(data);
        EvdevNode& node = *due->node;
        std::lock_guard lock(node.mutex_);
        if (due->round != node.repeatRound_ || node.gone_ || node.repeatKey_ < 0) return G_SOURCE_REMOVE;
        input_event repeat{};
        repeat.type = EV_KEY;
        repeat.code = static_cast<std::uint16_t>(node.repeatKey_);
        repeat.value = 2;
        // Goes past pending_, so a packet the driver is still building is neither sent early nor
        // mixed with the repeat.
        node.deliver({repeat}, clockNow(CLOCK_MONOTONIC), 1);
        node.scheduleRepeat(node.look_.repeat[REP_PERIOD]);
        return G_SOURCE_REMOVE;
      },
      new Round{std::static_pointer_cast<EvdevNode>(shared_from_this()), repeatRound_},
      [](gpointer data) { delete static_cast<Round*>(data); });
  g_source_attach(timer, context_);
  // The context holds its own reference once the source is attached.
  g_source_unref(timer);
}

void EvdevNode::deliver(const std::vector<input_event>& packet, std::chrono::nanoseconds at, std::int32_t syncValue) {
  const std::chrono::nanoseconds monotonic = clockNow(CLOCK_MONOTONIC);
  Event stamp{};
  // `at` is monotonic, so the other two stamps are shifted by the present distance between the
  // clocks: with at = 100 s, monotonic 101 s and realtime 1001 s, the realtime stamp is 1000 s.
  stamp.time[0] = timevalOf(at + clockNow(CLOCK_REALTIME) - monotonic);
  stamp.time[1] = timevalOf(at);
  stamp.time[2] = timevalOf(at + clockNow(CLOCK_BOOTTIME) - monotonic);
  auto push = [&](Client& c, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    Event e = stamp;
    e.type = type;
    e.code = code;
    e.value = value;
    c.queue.push_back(e);
    // On overflow the queue shrinks to two entries, SYN_DROPPED and the event just pushed, and the
    // rest of the packet follows them.
    if (c.queue.size() < kQueueLength) return;
    Event dropped = stamp;
    dropped.type = EV_SYN;
    dropped.code = SYN_DROPPED;
    dropped.value = 0;
    c.queue.clear();
    c.queue.push_back(dropped);
    c.queue.push_back(e);
  };
  for (auto& [client, state] : clients_) {
    if (state.revoked || (grab_ && grab_ != client)) continue;
    for (const input_event& e : packet) push(state, e.type, e.code, e.value);
    // pending_ never contains a SYN_REPORT, so the one that ends each packet is added here.
    push(state, EV_SYN, SYN_REPORT, syncValue);
  }
  updateDoorbell();
}

void EvdevNode::opened(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  // Creates the entry with its defaults: empty queue, realtime stamps, not revoked.
  clients_[client];
  // The first open fixes the context for repeat timers, because input() may later run on a thread
  // that has no main loop.
  if (!context_) context_ = g_main_context_ref_thread_default();
}

void EvdevNode::closed(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  clients_.erase(client);
  if (grab_ == client) grab_ = nullptr;
  // The closed descriptor's unread events may have been the only reason for the bell.
  updateDoorbell();
}

void EvdevNode::read(UMockdevIoctlClient* client) {
  UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
  const auto length = static_cast<std::size_t>(data->data_len);
  std::lock_guard lock(mutex_);
  Client& state = clients_[client];
  if (gone_ || state.revoked) return answer(client, -1, ENODEV);
  // A zero length passes this test: it gets EAGAIN on an empty queue and 0 otherwise, with nothing
  // consumed.
  if (length != 0 && length < sizeof(input_event)) return answer(client, -1, EINVAL);
  if (state.queue.empty()) return answer(client, -1, EAGAIN);
  // Whole records only: with 24-byte records, a 100-byte buffer takes at most 4, and 3 queued
  // events return 72.
  const std::size_t count = std::min(state.queue.size(), length / sizeof(input_event));
  for (std::size_t i = 0; i < count; ++i) {
    const Event& e = state.queue.front();
    input_event out{};
    out.time = e.time[state.clock];
    out.type = e.type;
    out.code = e.code;
    out.value = e.value;
    std::memcpy(data->data + i * sizeof out, &out, sizeof out);
    state.queue.pop_front();
  }
  // Settled before the answer, so a reader that polls right after taking the last event does not
  // find a stale byte.
  updateDoorbell();
  answer(client, static_cast<long>(count * sizeof(input_event)));
}

void EvdevNode::write(UMockdevIoctlClient* client) {
  UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
  const auto length = static_cast<std::size_t>(data->data_len);
  std::lock_guard lock(mutex_);
  if (gone_ || clients_[client].revoked) return answer(client, -1, ENODEV);
  if (length != 0 && length < sizeof(input_event)) return answer(client, -1, EINVAL);
  // Written events enter like the driver's (the grab belongs to the evdev
  // handler as a whole, so no writer is shut out by it); whole records only.
  const std::size_t count = length / sizeof(input_event);
  // Events of one write share one time, as a packet does.
  const std::chrono::nanoseconds now = clockNow(CLOCK_MONOTONIC);
  for (std::size_t i = 0; i < count; ++i) {
    input_event e{};
    std::memcpy(&e, data->data + i * sizeof e, sizeof e);
    inputLocked(e.type, e.code, e.value, now);
  }
  // Records that inputLocked() filtered out still count as written.
  answer(client, static_cast<long>(count * sizeof(input_event)));
}

// Answers at once except when another client holds the grab on the first look; then the reply is
// left to a timer, which calls back with lastLook set so that it cannot wait again. The mutex is
// free in between, which lets closed() clear grab_.
void EvdevNode::grab(UMockdevIoctlClient* client, long value, bool lastLook) {
  if (value == 0) {
    if (grab_ != client) return answer(client, -1, EINVAL);
    grab_ = nullptr;
    return answer(client, 0);
  }
  if (!grab_) {
    grab_ = client;
    return answer(client, 0);
  }
  if (grab_ == client || lastLook) return answer(client, -1, EBUSY);  // the holder itself too, as the kernel answers
  // The kernel lets go of a grab in the holder's close(); the test bed learns
  // of a close a few milliseconds later. A holder that may just have closed
  // gets that long before the answer is EBUSY.
  struct Retry {
    std::shared_ptr<EvdevNode> node;
    UMockdevIoctlClient* client;
  };
  // Keeps the client pointer valid until the timer has answered, even if the descriptor is closed
  // meanwhile.
  g_object_ref(client);
  GSource* timer = g_timeout_source_new(kCloseNoticedMs);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* retry = static_cast<Retry*>(data);
        std::lock_guard lock(retry->node->mutex_);
        retry->node->grab(retry->client, 1, true);
        return G_SOURCE_REMOVE;
      },
      new Retry{std::static_pointer_cast<EvdevNode>(shared_from_this()), client},
      [](gpointer data) {
        auto* retry = static_cast<Retry*>(data);
        g_object_unref(retry->client);
        delete retry;
      });
  g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
}

// Dispatches on the number alone, since callers choose the size: EVIOCGNAME(32) and
// EVIOCGNAME(256) land in the same branch.
void EvdevNode::variableRead(UMockdevIoctlClient* client, unsigned nr, std::size_t size) {
  // Reading a state takes that kind of event out of the reader's queue, so
  // the state and what follows it agree (libevdev's resync relies on it).
  auto flush = [&](std::uint16_t type) {
    std::deque<Event>& queue = clients_[client].queue;
    std::deque<Event> kept;
    // Counts events kept since the last kept report, so that reports left with nothing before them
    // go too. Flushing keys from key, SYN, LED, SYN leaves SYN, LED, SYN; from key, SYN, key, SYN
    // it leaves one SYN.
    int sinceReport = 1;  // a leading SYN_REPORT stays
    for (const Event& e : queue) {
      const bool report = e.type == EV_SYN && e.code == SYN_REPORT;
      if (e.type == type || (report && sinceReport == 0)) continue;
      kept.push_back(e);
      sinceReport = report ? 0 : sinceReport + 1;
    }
    queue.swap(kept);
  };
  long result = -EINVAL;
  if (nr == _IOC_NR(EVIOCGNAME(0))) {
    result = copyString(look_.name, client, size);
  } else if (nr == _IOC_NR(EVIOCGPHYS(0))) {
    result = copyString(look_.phys, client, size);
  } else if (nr == _IOC_NR(EVIOCGUNIQ(0))) {
    result = copyString(look_.uniq, client, size);
  } else if (nr == _IOC_NR(EVIOCGPROP(0))) {
    result = copyBits(look_.properties, client, size);
  } else if (nr == _IOC_NR(EVIOCGKEY(0))) {
    result = copyBits(keyState_, client, size);
    flush(EV_KEY);
  } else if (nr == _IOC_NR(EVIOCGLED(0))) {
    result = copyBits(ledState_, client, size);
    flush(EV_LED);
  } else if (nr == _IOC_NR(EVIOCGSND(0))) {
    // No sound or switch state is tracked, so the bitmap is all zeros.
    result = copyBits(std::bitset<SND_CNT>(), client, size);
    flush(EV_SND);
  } else if (nr == _IOC_NR(EVIOCGSW(0))) {
    result = copyBits(std::bitset<SW_CNT>(), client, size);
    flush(EV_SW);
  } else if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr <= _IOC_NR(EVIOCGBIT(EV_MAX, 0))) {
    // The offset from EVIOCGBIT(0) is the event type. Offset 0 asks for the bitmap of types rather
    // than for EV_SYN codes.
    switch (nr - _IOC_NR(EVIOCGBIT(0, 0))) {
      case 0: result = copyBits(look_.events, client, size); break;
      case EV_KEY: result = copyBits(look_.keys, client, size); break;
      case EV_REL: result = copyBits(look_.relative, client, size); break;
      case EV_ABS: result = copyBits(look_.absolute, client, size); break;
      case EV_MSC: result = copyBits(look_.misc, client, size); break;
      case EV_LED: result = copyBits(look_.leds, client, size); break;
      case EV_SND: result = copyBits(look_.sounds, client, size); break;
      case EV_FF: result = copyBits(look_.forceFeedback, client, size); break;
      case EV_SW: result = copyBits(look_.switches, client, size); break;
      default: break;  // EV_REP and the rest have no bitmap
    }
  }
  // Anything else (EVIOCGABS on a device without axes, EVIOCGMTSLOTS, ...)
  // stays EINVAL.
  if (result < 0) return answer(client, -1, static_cast<int>(-result));
  answer(client, result);
}

void EvdevNode::ioctl(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  std::lock_guard lock(mutex_);
  Client& state = clients_[client];
  if (gone_ || state.revoked) return answer(client, -1, ENODEV);
  // Only requests of a fixed size can be matched whole; the variable ones have the caller's size
  // encoded in the number and are left to variableRead().
  switch (request) {
    case EVIOCGVERSION:
      return put(client, int{EV_VERSION}) ? answer(client, 0) : answer(client, -1, EFAULT);
    case EVIOCGID:
      return put(client, look_.id) ? answer(client, 0) : answer(client, -1, EFAULT);
    case EVIOCGREP:
      if (!look_.events[EV_REP]) return answer(client, -1, ENOSYS);
      return put(client, look_.repeat) ? answer(client, 0) : answer(client, -1, EFAULT);
    case EVIOCSREP: {
      if (!look_.events[EV_REP]) return answer(client, -1, ENOSYS);
      Data in(argument(client, sizeof look_.repeat));
      if (!in) return answer(client, -1, EFAULT);
      // Stored without queueing an EV_REP event for readers.
      std::memcpy(look_.repeat, in->data, sizeof look_.repeat);
      return answer(client, 0);
    }
    case EVIOCGEFFECTS:
      return put(client, int{0}) ? answer(client, 0) : answer(client, -1, EFAULT);
    case EVIOCGRAB:
    case EVIOCREVOKE: {
      // The argument is the value itself, not a pointer to it.
      long value = 0;
      std::memcpy(&value, umockdev_ioctl_client_get_arg(client)->data, sizeof value);
      if (request == EVIOCGRAB) return grab(client, value, false);
      if (value != 0) return answer(client, -1, EINVAL);
      // Nothing resets this, so the descriptor answers ENODEV from now on. Its queue is dropped,
      // but the flag itself keeps the doorbell rung.
      state.revoked = true;
      state.queue.clear();
      if (grab_ == client) grab_ = nullptr;
      updateDoorbell();
      return answer(client, 0);
    }
    case EVIOCSCLOCKID: {
      Data in(argument(client, sizeof(int)));
      if (!in) return answer(client, -1, EFAULT);
      int id = 0;
      std::memcpy(&id, in->data, sizeof id);
      const auto* found = std::find(std::begin(kClockIds), std::end(kClockIds), id);
      if (found == std::end(kClockIds)) return answer(client, -1, EINVAL);
      const int index = static_cast<int>(found - std::begin(kClockIds));
      if (index != state.clock && !state.queue.empty()) {
        // Stamps of two clocks never mix in one queue.
        Event dropped{};
        dropped.type = EV_SYN;
        dropped.code = SYN_DROPPED;
        // Only the new clock's stamp is filled in. That is enough, because another change of clock
        // would replace this entry again.
        dropped.time[index] = timevalOf(clockNow(id));
        state.queue.assign(1, dropped);
      }
      state.clock = index;
      return answer(client, 0);
    }
    default:
      break;
  }
  if (_IOC_TYPE(request) == 'E' && _IOC_DIR(request) == _IOC_READ) {
    return variableRead(client, _IOC_NR(request), _IOC_SIZE(request));
  }
  answer(client, -1, EINVAL);
}

}  // namespace velto::sim::umockdev
