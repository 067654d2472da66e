/*
 * Builds HTTP requests as plain text and reads replies from a blocking socket. The request builder
 * adds framing just where the caller gave none, so tests can supply contradictory or missing
 * headers. Received bytes gather in pending_ until a whole reply is there, and the surplus stays
 * for the next receive() on the same connection. callApi() chains these steps for the common case
 * of one call per connection.
 */
#include "service/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace velto::service {
namespace {

using Clock = std::chrono::steady_clock;

// Equal lengths are required first, so a name that is merely a prefix of another does not match.
bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
  return false;
}

// The value of a header in a response head, case-insensitively.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  // Each header line begins after a line break, which also skips the status line.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    // The last line has no break after it: find gives npos, and the resulting huge count makes
    // substr run to the end.
    auto line = head.substr(at, head.find("\r\n", at) - at);
    auto colon = line.find(':');
    // The colon must sit exactly where the name ends, so "Content-Length-X" is not taken for
    // "Content-Length".
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string httpRequest(std::string_view method, std::string_view target, const Headers& headers,
                        std::optional<std::string_view> body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A caller's own framing header is left alone, even when it disagrees with the body.
  if (body && !hasHeader(headers, "Content-Length") && !hasHeader(headers, "Transfer-Encoding"))
    request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  return request;
}

Headers apiHeaders(int port, std::string_view token) {
  return {{"Host", "127.0.0.1:" + std::to_string(port)},
          {"Authorization", "Bearer " + std::string(token)},
          {"Content-Type", "application/json"}};
}

HttpConnection::HttpConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_.get() >= 0 && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.close();
}

// Loops because the socket may accept part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test program.
bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpReply> HttpConnection::receive(std::chrono::milliseconds timeout) {
  // One deadline covers the whole reply, so a peer sending a little at a time cannot extend the
  // wait.
  auto deadline = Clock::now() + timeout;
  bool ended = false;
  while (true) {
    auto headEnd = pending_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      HttpReply reply;
      reply.head = pending_.substr(0, headEnd);
      // The code follows "HTTP/1.1 ", which is nine characters: "HTTP/1.1 404 Not Found" gives
      // 404. A shorter head leaves the status at 0.
      if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
      auto length = headerValue(reply.head, "Content-Length");
      std::size_t bodyStart = headEnd + 4;
      if (length && pending_.size() - bodyStart >= std::stoul(*length)) {
        reply.body = pending_.substr(bodyStart, std::stoul(*length));
        // Removes this reply alone. With a length of 5 and 30 bytes after the head, 25 stay
        // pending.
        pending_.erase(0, bodyStart + reply.body.size());
        return reply;
      }
      // Without a length, the end of the connection is what marks the body as complete.
      if (!length && ended) {
        reply.body = pending_.substr(bodyStart);
        pending_.clear();
        return reply;
      }
    }
    // The connection ended before the head or the announced body was complete, so no more can
    // come.
    if (ended) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd_.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Goes round once more rather than returning, since the end may be what completes a reply
      // without a length.
      ended = true;
    } else {
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Looks at the socket, not at pending_, so bytes left over from receive() have no effect.
bool HttpConnection::endsWithin(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd_.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    // A reset counts as an end just as an orderly close does.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// The timeout covers waiting for the reply, not connecting or sending. Failing to connect, to send
// or to get a whole reply in time all give nothing.
std::optional<HttpReply> callApi(int port, std::string_view token, std::string_view name, std::string_view body,
                                 std::chrono::milliseconds timeout) {
  HttpConnection connection(port);
  if (!connection.connected() ||
      !connection.send(httpRequest("POST", "/api/" + std::string(name), apiHeaders(port, token), body)))
    return std::nullopt;
  return connection.receive(timeout);
}

}  // namespace velto::service
