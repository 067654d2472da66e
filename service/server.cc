#include "service/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "service/json_document.h"
#include "service/static_files.h"

namespace velto::service {
namespace {

// Far more than the page ever opens; each costs at most connectionMemory
// and a descriptor, so all of them in hostile hands stay within about
// 64 MiB.
constexpr unsigned mostConnections = 4096;
// Descriptors kept free for the settings file, page files and the loop.
constexpr rlim_t reservedFiles = 64;
// Places kept for connections that show the token: the page opens a few at
// a time; more leave room for the connections that are cut off but not yet
// closed while new ones come in.
constexpr unsigned placesForTheToken = 64;
// A request's line and headers, and the head of its answer; the page's
// requests need about a kilobyte.
constexpr std::size_t connectionMemory = 16 * 1024;
// Settings and imported programs are small; a body must declare its length
// and stay below this.
constexpr std::uint64_t maxBodyBytes = 1024 * 1024;
// From a connection's start, or its previous answer, to its next answer.
constexpr auto requestTime = std::chrono::seconds(10);
// How often connections past their time are looked for.
constexpr int sweepMilliseconds = 250;
// Page files larger than this are not served.
constexpr std::size_t maxPageFileBytes = 16 * 1024 * 1024;

unsigned connectionLimitForOpenFiles() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return mostConnections;
  if (files.rlim_cur <= 2 * reservedFiles) return static_cast<unsigned>(files.rlim_cur / 2);
  return static_cast<unsigned>(std::min<rlim_t>(mostConnections, files.rlim_cur - reservedFiles));
}

std::vector<std::string> headerValues(MHD_Connection* connection, const char* name) {
  struct Wanted {
    const char* name;
    std::vector<std::string> values;
  } wanted{name, {}};
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* context, MHD_ValueKind, const char* key, const char* value) {
        auto* w = static_cast<Wanted*>(context);
        if (strcasecmp(key, w->name) == 0) w->values.emplace_back(value ? value : "");
        return MHD_YES;
      },
      &wanted);
  return wanted.values;
}

void addCommonHeaders(MHD_Response* response) {
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

bool queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  bool queued = MHD_queue_response(connection, status, response) == MHD_YES;
  MHD_destroy_response(response);
  return queued;
}

bool queueJson(MHD_Connection* connection, unsigned status, const Json& body, const char* allow = nullptr) {
  auto text = toJsonText(body);
  MHD_Response* response = MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return false;
  addCommonHeaders(response);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (allow) MHD_add_response_header(response, "Allow", allow);
  return queue(connection, status, response);
}

bool queueText(MHD_Connection* connection, unsigned status, std::string_view text, const char* allow = nullptr) {
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return false;
  addCommonHeaders(response);
  MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
  if (allow) MHD_add_response_header(response, "Allow", allow);
  return queue(connection, status, response);
}

bool isMethod(const char* method, const char* wanted) { return std::string_view(method) == wanted; }

}  // namespace

// A request whose head passed the checks: a page file to serve, an API call
// collecting its body, or a stream to open.
struct PageServer::Request {
  enum class Kind { file, call, stream } kind;
  std::string target;  // the file's path, or the call's name
  std::string body;
};

// libmicrohttpd's callbacks, handed to the server they were registered for.
struct ServerCallbacks {
  static MHD_Result request(void* self, MHD_Connection* connection, const char* url, const char* method,
                            const char*, const char* upload, std::size_t* uploadSize, void** state) {
    return static_cast<PageServer*>(self)->handle(connection, url, method, upload, uploadSize, state) ? MHD_YES
                                                                                                      : MHD_NO;
  }

  static void completed(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    static_cast<PageServer*>(self)->requestEnded(connection, state);
  }

  static void connection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode event) {
    auto* server = static_cast<PageServer*>(self);
    if (event == MHD_CONNECTION_NOTIFY_STARTED) {
      server->connectionStarted(connection);
    } else if (auto gone = server->connections_.find(connection); gone != server->connections_.end()) {
      if (!gone->second.cut) --server->live_;
      server->connections_.erase(gone);
    }
  }
};

PageServer::PageServer(std::filesystem::path pageRoot, std::string token, Api& api)
    : pageRoot_(std::move(pageRoot)), token_(std::move(token)), api_(api), stop_(eventfd(0, EFD_CLOEXEC)) {}

PageServer::~PageServer() {
  if (stream_) stream_->endAll();
  if (daemon_) MHD_stop_daemon(daemon_);
  for (auto& [file, response] : files_) MHD_destroy_response(response);
}

bool PageServer::bind() {
  if (stop_.get() < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connectionLimit_ = connectionLimitForOpenFiles();
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &ServerCallbacks::request, this,  //
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),                                      //
      MHD_OPTION_CONNECTION_LIMIT, connectionLimit_,                                    //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,                 //
      MHD_OPTION_NOTIFY_CONNECTION, &ServerCallbacks::connection, this,     //
      MHD_OPTION_NOTIFY_COMPLETED, &ServerCallbacks::completed, this,       //
      MHD_OPTION_END);
  if (!daemon_) return false;
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = bound ? bound->port : 0;
  return port_ > 0;
}

std::string PageServer::entryUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

bool PageServer::serve() {
  const MHD_DaemonInfo* loop = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (!loop) return false;
  bool streamsDue = false;
  while (true) {
    // With no connection open there is nothing to sweep: the service sleeps
    // until a client comes (an idle service wakes nobody).
    int wait = connections_.empty() ? -1 : sweepMilliseconds;
    MHD_UNSIGNED_LONG_LONG due = 0;
    if (MHD_get_timeout(daemon_, &due) == MHD_YES)
      wait = wait < 0 ? static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, 60'000))
                      : static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, wait));
    if (streamsDue) wait = 0;
    pollfd ready[] = {{loop->epoll_fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}, {stream_ ? stream_->wakeFd() : -1, POLLIN, 0}};
    if (::poll(ready, 3, wait) < 0 && errno != EINTR) return false;
    if (ready[1].revents) return true;
    if (ready[2].revents) stream_->takeWake();
    // A few streams a turn: whatever else came is answered between them.
    streamsDue = stream_ && stream_->resumeSome();
    if (MHD_run(daemon_) != MHD_YES) return false;
    cutOverdueConnections();
    if (stream_) stream_->cutDropped();
  }
}

void PageServer::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
}

void PageServer::connectionStarted(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  // Answers are small and come in pairs on one connection; without this a
  // second answer waits for the client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::uint64_t serial = ++started_;
  connections_[connection] = {info->connect_fd, Clock::now() + requestTime, serial};
  ++live_;
  anonymous_.emplace_back(connection, serial);
  makeRoomForTheToken(serial);
}

// Cuts the oldest connections that never showed the token while the places
// kept for it are taken; never the newest, which has had no chance to show
// it yet.
void PageServer::makeRoomForTheToken(std::uint64_t newest) {
  unsigned kept = std::min(placesForTheToken, connectionLimit_ / 4);
  while (live_ + kept > connectionLimit_ && !anonymous_.empty()) {
    auto [connection, serial] = anonymous_.front();
    if (serial == newest) return;
    anonymous_.pop_front();
    auto tracked = connections_.find(connection);
    if (tracked == connections_.end() || tracked->second.serial != serial || tracked->second.trusted ||
        tracked->second.cut)
      continue;
    cut(tracked->second);
  }
}

void PageServer::requestEnded(MHD_Connection* connection, void** state) {
  delete static_cast<Request*>(*state);
  *state = nullptr;
  if (auto tracked = connections_.find(connection); tracked != connections_.end())
    tracked->second.deadline = Clock::now() + requestTime;
}

// A connection cut off is shut down rather than closed: the library still
// owns the descriptor, sees the end at once and closes it itself.
void PageServer::cut(Tracked& tracked) {
  ::shutdown(tracked.fd, SHUT_RDWR);
  tracked.cut = true;
  --live_;
}

void PageServer::cutOverdueConnections() {
  auto now = Clock::now();
  for (auto& [connection, tracked] : connections_) {
    if (!tracked.cut && tracked.deadline < now) cut(tracked);
  }
  // Trusted and closed connections leave their entries behind; they go
  // once they are most of the queue, so it never outgrows the connections.
  if (anonymous_.size() > 2 * connections_.size() + placesForTheToken) {
    std::erase_if(anonymous_, [&](const auto& entry) {
      auto tracked = connections_.find(entry.first);
      return tracked == connections_.end() || tracked->second.serial != entry.second || tracked->second.trusted ||
             tracked->second.cut;
    });
  }
}

// The library calls this once the head of a request is in, then with each
// piece of its body, then once more at its end. An answer queued at the
// first call refuses the body and ends the connection after the answer;
// every other answer waits for the last call, which keeps the connection.
bool PageServer::handle(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                        std::size_t* uploadSize, void** state) {
  auto* request = static_cast<Request*>(*state);
  if (!request) return startRequest(connection, url, method, state);
  if (*uploadSize > 0) {
    // Only API calls get this far with a body, and never with more than they
    // declared.
    if (request->body.size() + *uploadSize > maxBodyBytes) return false;
    request->body.append(upload, *uploadSize);
    *uploadSize = 0;
    return true;
  }
  if (request->kind == Request::Kind::file) return serveFile(connection, request->target);
  if (request->kind == Request::Kind::stream) {
    auto tracked = connections_.find(connection);
    return tracked != connections_.end() && stream_->open(connection, tracked->second.fd);
  }
  // Nothing may unwind through the library's C frames; a call that throws
  // is answered as failed, and the service goes on.
  ApiReply reply;
  try {
    reply = api_.call(request->target, request->body);
  } catch (const std::exception&) {
    reply = {500, {{"error", "调用未能完成。"}}};
  }
  return queueJson(connection, static_cast<unsigned>(reply.status), reply.body);
}

bool PageServer::startRequest(MHD_Connection* connection, std::string_view path, const char* method, void** state) {
  bool framed = !headerValues(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  std::uint64_t declared = length ? std::strtoull(length, nullptr, 10) : 0;

  if (!path.starts_with("/api/")) {
    if (!isMethod(method, MHD_HTTP_METHOD_GET) && !isMethod(method, MHD_HTTP_METHOD_HEAD))
      return queueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "GET, HEAD");
    // A page request has no body; one that brings one is answered at once,
    // and the body refused with the connection.
    if (framed || declared > 0) return serveFile(connection, std::string(path));
    *state = new Request{Request::Kind::file, std::string(path), {}};
    return true;
  }
  if (!allowApiRequest(headerValues(connection, MHD_HTTP_HEADER_HOST),
                       headerValues(connection, MHD_HTTP_HEADER_AUTHORIZATION), port_, token_))
    return queueJson(connection, MHD_HTTP_FORBIDDEN, {{"error", "forbidden"}});
  if (auto tracked = connections_.find(connection); tracked != connections_.end()) tracked->second.trusted = true;
  if (stream_ && path == "/api/stream" && isMethod(method, MHD_HTTP_METHOD_GET) && !framed && declared == 0) {
    // A stream answers for as long as it is read, so it has no deadline;
    // its own buffer bounds it instead. Opened at the request's last call,
    // so that a refusal keeps the connection for the page's next try.
    auto tracked = connections_.find(connection);
    if (tracked == connections_.end()) return false;
    tracked->second.deadline = Clock::time_point::max();
    *state = new Request{Request::Kind::stream, {}, {}};
    return true;
  }
  if (!isMethod(method, MHD_HTTP_METHOD_POST))
    return queueJson(connection, MHD_HTTP_METHOD_NOT_ALLOWED, {{"error", "调用只接受 POST。"}}, "POST");
  if (framed)
    return queueJson(connection, MHD_HTTP_LENGTH_REQUIRED, {{"error", "调用的内容须标明长度（Content-Length）。"}});
  if (declared > maxBodyBytes)
    return queueJson(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                     {{"error", "调用的内容超过 " + std::to_string(maxBodyBytes / 1024) + " KB。"}});
  *state = new Request{Request::Kind::call, std::string(path.substr(5)), {}};
  return true;
}

bool PageServer::serveFile(MHD_Connection* connection, const std::string& path) {
  auto file = resolveResource(pageRoot_, path);
  MHD_Response* response = file ? pageFile(*file) : nullptr;
  if (!response) return queueText(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  return MHD_queue_response(connection, MHD_HTTP_OK, response) == MHD_YES;
}

MHD_Response* PageServer::pageFile(const std::filesystem::path& file) {
  if (auto cached = files_.find(file); cached != files_.end()) return cached->second;
  std::string error;
  auto data = readSmallFile(file, maxPageFileBytes, error);
  if (!data) return nullptr;
  MHD_Response* response = MHD_create_response_from_buffer(data->size(), data->data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return nullptr;
  addCommonHeaders(response);
  MHD_add_response_header(response, "Content-Type", contentTypeFor(file).c_str());
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  files_.emplace(file, response);
  return response;
}

}  // namespace velto::service
