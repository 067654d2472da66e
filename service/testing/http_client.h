#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace velto::service {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;
};

// A request as raw bytes: the request line, the headers in the order given,
// and, when there is a body, a Content-Length unless the headers already
// frame it.
std::string httpRequest(std::string_view method, std::string_view target, const Headers& headers,
                        std::optional<std::string_view> body = std::nullopt);

// The headers the settings page sends with an API call.
Headers apiHeaders(int port, std::string_view token);

// One TCP connection to 127.0.0.1 that speaks HTTP/1.1 by hand, so tests can
// send what no well-behaved client would.
class HttpConnection {
 public:
  explicit HttpConnection(int port);

  bool connected() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

  bool send(std::string_view bytes);

  // One response, framed by its Content-Length or by the end of the
  // connection; nothing when none is complete within `timeout`.
  std::optional<HttpReply> receive(std::chrono::milliseconds timeout);

  // Whether the peer ends the connection within `timeout`; whatever it sends
  // first is discarded.
  bool endsWithin(std::chrono::milliseconds timeout);

 private:
  platform::UniqueFd fd_;
  std::string pending_;
};

// A POST /api/NAME on a fresh connection, as the page makes it.
std::optional<HttpReply> callApi(int port, std::string_view token, std::string_view name, std::string_view body,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velto::service
