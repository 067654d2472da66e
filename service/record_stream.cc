#include "service/record_stream.h"

#include <microhttpd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velto::service {
namespace {

// What a stream's socket may hold beyond the client's own buffer. The
// kernel grows a busy loopback socket's buffer to megabytes, which a page
// that stopped reading would fill with stale records before its buffer
// here even counts; bounded, it is dropped after little more than that
// buffer, while a page that reads never comes near either.
constexpr int socketBytes = 16 * 1024;
// Streams resumed before one turn of the library: each costs a write of
// some microseconds, and an API call that came meanwhile waits for the
// turn.
constexpr std::size_t resumedPerTurn = 8;

}  // namespace

struct RecordStream::Client {
  std::uint64_t id = 0;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  RecordStream* owner = nullptr;
  std::string pending;       // written by publish, taken by the library
  std::size_t sent = 0;      // of `pending`, already handed to the library
  bool suspended = false;    // the library waits for more (under the mutex)
  bool due = false;          // suspended, and in the queue to be resumed
  bool dropped = false;      // too far behind: ends at the next read
  bool cut = false;          // its socket was shut down
  View view;
  std::uint64_t viewOrder = 0;
};

struct StreamCallbacks {
  // The library asks for the next bytes when the socket can take them.
  static ssize_t read(void* cls, std::uint64_t, char* buffer, std::size_t most) {
    auto* client = static_cast<RecordStream::Client*>(cls);
    std::lock_guard lock(client->owner->mutex_);
    if (client->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    std::size_t left = client->pending.size() - client->sent;
    if (left == 0) {
      client->pending.clear();
      client->sent = 0;
      // Under the mutex, so a publish cannot slip between the empty buffer
      // and the suspension and leave the client asleep with records queued.
      client->suspended = true;
      MHD_suspend_connection(client->connection);
      return 0;
    }
    std::size_t count = std::min(left, most);
    std::memcpy(buffer, client->pending.data() + client->sent, count);
    client->sent += count;
    if (client->sent == client->pending.size()) {
      client->pending.clear();
      client->sent = 0;
    }
    return static_cast<ssize_t>(count);
  }

  static void free(void* cls) {
    auto* client = static_cast<RecordStream::Client*>(cls);
    client->owner->ended(client);
  }
};

RecordStream::RecordStream(Limits limits) : limits_(limits), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RecordStream::takeWake() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto taken = ::read(wake_.get(), &count, sizeof count);
}

bool RecordStream::resumeSome() {
  std::vector<MHD_Connection*> waking;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    while (!due_.empty() && waking.size() < resumedPerTurn) {
      Client* client = due_.front();
      due_.pop_front();
      client->due = false;
      client->suspended = false;
      waking.push_back(client->connection);
    }
    more = !due_.empty();
  }
  // Outside the mutex, which the library's thread takes inside its own
  // locks.
  for (MHD_Connection* connection : waking) MHD_resume_connection(connection);
  return more;
}
RecordStream::RecordStream() : RecordStream(Limits{}) {}
RecordStream::~RecordStream() = default;

std::string RecordStream::message(std::string_view event, std::string_view data) {
  std::string text;
  if (!event.empty()) text.append("event: ").append(event).append("\n");
  text.append("data: ").append(data).append("\n\n");
  return text;
}

bool RecordStream::open(MHD_Connection* connection, int fd) {
  auto client = std::make_shared<Client>();
  client->connection = connection;
  client->fd = fd;
  client->owner = this;
  {
    std::lock_guard lock(mutex_);
    if (clients_.size() < limits_.streams) {
      client->id = nextId_++;
      // The stream's number first, which the page names when it says what
      // it shows; then the latest record of each kind, so a page that
      // (re)connects shows the present at once.
      client->pending = message("hello", "{\"stream\":" + std::to_string(client->id) + "}");
      for (const auto& [kind, text] : latest_) client->pending += text;
      clients_.push_back(client);
    } else {
      client.reset();
    }
  }
  MHD_Response* response = nullptr;
  if (client) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBytes, sizeof socketBytes);
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &StreamCallbacks::read, client.get(),
                                                 &StreamCallbacks::free);
    if (!response) {
      ended(client.get());
      return false;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
  } else {
    static constexpr char busy[] = "{\"error\":\"打开的记录流已达上限。\"}";
    response = MHD_create_response_from_buffer(sizeof busy - 1, const_cast<char*>(busy), MHD_RESPMEM_PERSISTENT);
    if (!response) return false;
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_add_response_header(response, "Retry-After", std::to_string(retryAfterSeconds).c_str());
  }
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  bool queued = MHD_queue_response(connection, client ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, response) == MHD_YES;
  MHD_destroy_response(response);
  if (client) changed();
  return queued;
}

void RecordStream::cutDropped() {
  std::lock_guard lock(mutex_);
  for (auto& client : clients_) {
    if (client->dropped && !client->cut) {
      ::shutdown(client->fd, SHUT_RDWR);
      client->cut = true;
    }
  }
}

void RecordStream::endAll() {
  std::vector<MHD_Connection*> waking;
  {
    std::lock_guard lock(mutex_);
    for (auto& client : clients_) {
      client->dropped = true;
      if (client->suspended) {
        client->suspended = false;
        client->due = false;
        waking.push_back(client->connection);
      }
    }
    due_.clear();
  }
  for (MHD_Connection* connection : waking) MHD_resume_connection(connection);
}

void RecordStream::publish(std::string_view kind, std::string_view event, std::string_view data) {
  std::string text = message(event, data);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!kind.empty()) latest_[std::string(kind)] = text;
    // The server is woken only when the queue starts: until it is empty
    // again it resumes more at every turn anyway.
    wake = due_.empty();
    for (auto& client : clients_) {
      if (client->dropped) continue;
      if (client->pending.size() - client->sent + text.size() > limits_.bufferBytes) {
        client->dropped = true;
        ++dropped_;
      } else {
        client->pending += text;
      }
      if (client->suspended && !client->due) {
        client->due = true;
        due_.push_back(client.get());
      }
    }
    wake = wake && !due_.empty();
  }
  if (wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  }
}

bool RecordStream::setView(std::uint64_t id, View view) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->id == id; });
    if (found == clients_.end()) return false;
    (*found)->view = std::move(view);
    (*found)->viewOrder = ++viewOrder_;
  }
  changed();
  return true;
}

RecordStream::View RecordStream::shown() const {
  std::lock_guard lock(mutex_);
  View shown;
  std::uint64_t latest = 0;
  for (const auto& client : clients_) {
    if (client->dropped || !client->view.visible || client->viewOrder < latest) continue;
    latest = client->viewOrder;
    shown = client->view;
  }
  return shown;
}

void RecordStream::onChange(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(changed);
}

std::size_t RecordStream::streams() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::uint64_t RecordStream::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void RecordStream::ended(Client* client) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [&](const auto& c) { return c.get() == client; });
  }
  changed();
}

void RecordStream::changed() {
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    call = onChange_;
  }
  if (call) call();
}

}  // namespace velto::service
