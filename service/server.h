#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/unique_fd.h"
#include "service/api.h"
#include "service/record_stream.h"

struct MHD_Connection;
struct MHD_Daemon;
struct MHD_Response;

namespace velto::service {

// The HTTP side of the service: the page folder as static files (no token
// needed, nothing outside the folder) and POST /api/NAME guarded by
// allowApiRequest. Bound to 127.0.0.1 only, on a port the kernel picks.
//
// Every user of the machine can reach it, so it is built on an event loop
// that no client can hold up (libmicrohttpd, driven from serve()), and each
// client is bounded: the number of connections, the memory for one
// request's head (a larger head is refused), the body of an API call (only
// after the token was checked, only with a declared length), and the time
// from a connection's start or previous answer to its next answer, after
// which it is cut off.
//
// Connections that never showed the token cannot take every place: a few
// are kept for the token's holder, and a new connection that would take one
// of them cuts off the oldest connection that has not shown the token. So a
// client that holds all the others with well-formed page requests costs the
// page nothing but its oldest idle connection.
class PageServer {
 public:
  PageServer(std::filesystem::path pageRoot, std::string token, Api& api);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds; false when no port could be had.
  bool bind();
  int port() const { return port_; }
  std::string entryUrl() const;

  // GET /api/stream is handed to `stream` (same token and Host rules as the
  // calls); without one it is not found. Before serve().
  void attachStream(RecordStream* stream) { stream_ = stream; }

  // Serves until stop() is called from another thread; false when the event
  // loop fails.
  bool serve();
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Request;

  // A connection's socket and the moment it must have had its next answer.
  struct Tracked {
    int fd;
    Clock::time_point deadline;
    std::uint64_t serial;  // the order connections started in
    bool trusted = false;  // showed the token
    bool cut = false;
  };

  friend struct ServerCallbacks;

  // Each answers whether the connection may go on.
  bool handle(MHD_Connection* connection, const char* url, const char* method, const char* upload,
              std::size_t* uploadSize, void** state);
  bool startRequest(MHD_Connection* connection, std::string_view path, const char* method, void** state);
  bool serveFile(MHD_Connection* connection, const std::string& path);
  void connectionStarted(MHD_Connection* connection);
  void requestEnded(MHD_Connection* connection, void** state);
  MHD_Response* pageFile(const std::filesystem::path& file);
  void cutOverdueConnections();
  void cut(Tracked& tracked);
  void makeRoomForTheToken(std::uint64_t newest);

  std::filesystem::path pageRoot_;
  std::string token_;
  Api& api_;
  RecordStream* stream_ = nullptr;
  int port_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  platform::UniqueFd stop_;
  unsigned connectionLimit_ = 0;
  std::unordered_map<MHD_Connection*, Tracked> connections_;
  // Connections not cut off yet.
  std::size_t live_ = 0;
  std::uint64_t started_ = 0;
  // Connections in the order they started, with their serials; entries of
  // connections gone, cut or trusted since are skipped when met.
  std::deque<std::pair<MHD_Connection*, std::uint64_t>> anonymous_;
  // Page files are read once and their responses shared by every
  // connection, so a client that asks for a large file and never reads it
  // costs no memory of its own.
  std::map<std::filesystem::path, MHD_Response*> files_;
};

}  // namespace velto::service
