#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace velto::service {

// What one hostile connection does, none of it with the token.
enum class Hostility {
  idle,           // connects and sends nothing
  trickle,        // a request head one byte at a time, a byte a second
  headerFlood,    // a request line, then header lines without end
  chunkedFlood,   // POST / with a chunked body without end
  unframedFlood,  // an HTTP/1.0 POST without Content-Length, body without end
  pagePoll,       // a well-formed page request on a kept-alive connection,
                  // again every 4 s, reading every answer: never overdue;
                  // opened again a second after the server ends it
};

// Keeps `count` hostile connections open to 127.0.0.1:port from a thread of
// its own, the kinds taken in turn from `kinds`; a connection the server
// ends is opened again (after 20 ms, pagePoll after a second), so the
// pressure never lets up. Stops and closes
// everything when it goes away.
class HostileClients {
 public:
  HostileClients(int port, std::size_t count, std::vector<Hostility> kinds);
  ~HostileClients();
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;

  // Connections currently open.
  std::size_t open() const { return open_; }
  // Connections the server ended so far.
  std::size_t ended() const { return ended_; }

 private:
  void run(int port, std::size_t count, std::vector<Hostility> kinds);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> ended_{0};
  std::thread thread_;
};

}  // namespace velto::service
