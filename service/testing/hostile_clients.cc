#include "service/testing/hostile_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace velto::service {
namespace {

using Clock = std::chrono::steady_clock;

std::string opening(Hostility kind) {
  switch (kind) {
    case Hostility::idle:
      return {};
    case Hostility::trickle:
      return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\nX-Slow: 2\r\nX-Slow: 3\r\n";
    case Hostility::headerFlood:
      return "GET / HTTP/1.1\r\n";
    case Hostility::chunkedFlood:
      return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    case Hostility::unframedFlood:
      return "POST /api/settings HTTP/1.0\r\n\r\n";
    case Hostility::pagePoll:
      return "GET /catalog.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  return {};
}

constexpr auto pollInterval = std::chrono::seconds(4);

// What a flooding connection sends over and over once its opening is out.
std::string repeated(Hostility kind) {
  switch (kind) {
    case Hostility::headerFlood:
      return "X-Flood: " + std::string(1000, 'a') + "\r\n";
    case Hostility::chunkedFlood:
      // Chunk sizes are hexadecimal: 1000 is 4096 bytes, matching the data. A zero-sized chunk,
      // which would end the body, is never sent.
      return "1000\r\n" + std::string(4096, 'b') + "\r\n";
    case Hostility::unframedFlood:
      return std::string(4096, 'c');
    default:
      return {};
  }
}

// One connection's place, kept across reconnects. An fd of -1 means closed, waiting for reopenAt.
struct Slot {
  explicit Slot(Hostility k) : kind(k) {}
  Hostility kind;
  int fd = -1;
  std::string opening;
  std::size_t sent = 0;  // bytes of the opening already sent
  Clock::time_point nextByte{};
  Clock::time_point reopenAt{};
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect usually reports EINPROGRESS; a later failure shows up through poll and
  // recv.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The thread is the last member declared, so the flag and counters it uses are initialised before
// it starts.
HostileClients::HostileClients(int port, std::size_t count, std::vector<Hostility> kinds)
    : thread_([this, port, count, kinds = std::move(kinds)] { run(port, count, kinds); }) {}

HostileClients::~HostileClients() {
  stop_ = true;
  thread_.join();
}

void HostileClients::run(int port, std::size_t count, std::vector<Hostility> kinds) {
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < count; ++i) slots.emplace_back(kinds[i % kinds.size()]);
  auto closeSlot = [&](Slot& slot, bool byServer) {
    ::close(slot.fd);
    slot.fd = -1;
    --open_;
    if (byServer) ++ended_;
    slot.reopenAt = Clock::now() + (slot.kind == Hostility::pagePoll && byServer ? std::chrono::milliseconds(1000)
                                                                                 : std::chrono::milliseconds(20));
  };
  std::vector<pollfd> polled;
  std::vector<Slot*> polledSlots;
  char sink[65536];
  while (!stop_) {
    auto now = Clock::now();
    polled.clear();
    polledSlots.clear();
    for (auto& slot : slots) {
      if (slot.fd < 0 && now >= slot.reopenAt) {
        slot.fd = connectTo(port);
        if (slot.fd < 0) {
          slot.reopenAt = now + std::chrono::milliseconds(20);
          continue;
        }
        ++open_;
        slot.opening = opening(slot.kind);
        slot.sent = 0;
        slot.nextByte = now + (slot.kind == Hostility::pagePoll ? Clock::duration(0) : std::chrono::milliseconds(1000));
      }
      if (slot.fd < 0) continue;
      if (slot.kind == Hostility::pagePoll && slot.sent == slot.opening.size() && now >= slot.nextByte) slot.sent = 0;
      bool floods = !repeated(slot.kind).empty();
      bool wantsOut = floods || (slot.kind != Hostility::trickle && slot.sent < slot.opening.size());
      polled.push_back({slot.fd, static_cast<short>(POLLIN | (wantsOut ? POLLOUT : 0)), 0});
      polledSlots.push_back(&slot);
    }
    ::poll(polled.data(), polled.size(), 50);
    now = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Slot& slot = *polledSlots[i];
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(slot.fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          closeSlot(slot, true);
          continue;
        }
      }
      std::string_view next;
      if (slot.kind == Hostility::trickle) {
        if (now >= slot.nextByte && slot.sent < slot.opening.size()) {
          next = std::string_view(slot.opening).substr(slot.sent, 1);
          slot.nextByte = now + std::chrono::milliseconds(1000);
        }
      } else if (polled[i].revents & POLLOUT) {
        static thread_local std::string flood;
        flood = slot.sent < slot.opening.size() ? slot.opening.substr(slot.sent) : repeated(slot.kind);
        next = flood;
      }
      if (next.empty()) continue;
      ssize_t n = ::send(slot.fd, next.data(), next.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        closeSlot(slot, true);
      } else if (n > 0 && slot.sent < slot.opening.size()) {
        slot.sent += static_cast<std::size_t>(n);
        if (slot.kind == Hostility::pagePoll && slot.sent == slot.opening.size()) slot.nextByte = now + pollInterval;
      }
    }
  }
  for (auto& slot : slots)
    if (slot.fd >= 0) ::close(slot.fd);
}

}  // namespace velto::service
