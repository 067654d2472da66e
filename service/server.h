#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "service/api.h"

namespace httplib {
class Server;
}

namespace velto::service {

// The HTTP side of the service: the page folder as static files (no token
// needed, nothing outside the folder) and /api/NAME guarded by
// allowApiRequest. Bound to 127.0.0.1 only, on a port the kernel picks.
class PageServer {
 public:
  PageServer(std::filesystem::path pageRoot, std::string token, Api& api);
  ~PageServer();

  // Binds; false when no port could be had.
  bool bind();
  int port() const { return port_; }
  std::string entryUrl() const;

  // Serves until stop() is called from another thread.
  bool serve();
  void stop();

 private:
  std::filesystem::path pageRoot_;
  std::string token_;
  Api& api_;
  int port_ = -1;
  std::atomic<bool> ended_{false};
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace velto::service
