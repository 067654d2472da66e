#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

struct MHD_Connection;

namespace velto::service {

// The dashboard's records to every page that streams them: Server-Sent
// Events on GET /api/stream, one response per client that never ends by
// itself. Each client has a bounded buffer of its own; whoever publishes
// only appends to those buffers and never waits for a socket, so one slow
// client delays neither the publisher nor any other client. A client whose
// buffer would overflow is dropped (its connection cut) and the page
// reconnects. The number of streams at once is bounded.
//
// open(), cutDropped(), takeWake(), resumeSome() and endAll() are the
// server's (its event loop's thread); the rest may be called from any
// thread.
class RecordStream {
 public:
  struct Limits {
    std::size_t streams = 4;             // at once, all of them carrying the run's one token
    std::size_t bufferBytes = 64 * 1024;  // not yet sent to one client
  };

  // What a refused client is told to wait before it asks again: longer than
  // the clock record's second, at which a vanished client's place is freed.
  static constexpr int retryAfterSeconds = 2;

  // A page's view of the dashboard, as it said last on its stream.
  struct View {
    bool visible = false;  // it shows the keyboard screen now
    std::string profile;   // whose screen
  };

  explicit RecordStream(Limits limits);
  RecordStream();
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Answers a GET the server found authorised: the stream, or 503 with
  // Retry-After when as many streams run as allowed (the connection stays
  // open for the next request). `fd` is the connection's socket. Whether
  // the connection may go on, as the server's handlers answer.
  bool open(MHD_Connection* connection, int fd);

  // Shuts down the sockets of dropped clients that never read again: only
  // the server's thread may touch them, and nothing but this frees a
  // connection whose peer stopped reading.
  void cutDropped();

  // Readable when streams have records for the server to hand on: its loop
  // waits on it too, reads it with takeWake(), then resumes them a few at a
  // time with resumeSome() before each turn of the library, so that a
  // record for a hundred streams never holds up an API call for all hundred
  // writes. resumeSome() answers whether more wait.
  int wakeFd() const { return wake_.get(); }
  void takeWake();
  bool resumeSome();

  // Ends every stream: the library may stop only once no connection waits
  // suspended. The server's, before it stops the library.
  void endAll();

  // One event to every client, and to every later one first of all when
  // `kind` is not empty (the latest event of each kind is kept for them).
  // `data` is one line; `event` names the event type ("" for a record).
  void publish(std::string_view kind, std::string_view event, std::string_view data);

  // What the client of stream `id` shows; false when there is no such stream.
  bool setView(std::uint64_t id, View view);
  // Whether any page shows the screen, and the profile of the last one that
  // said it does.
  View shown() const;

  // Called (from the thread that caused it) when a stream opens or ends or
  // a view changes; must not block.
  void onChange(std::function<void()> changed);

  std::size_t streams() const;
  std::uint64_t dropped() const;

 private:
  struct Client;
  friend struct StreamCallbacks;

  static std::string message(std::string_view event, std::string_view data);
  void ended(Client* client);
  void changed();

  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Client>> clients_;
  // Suspended clients with something to send, oldest first; alive until
  // resumed, since the library frees no suspended connection.
  std::deque<Client*> due_;
  std::map<std::string, std::string, std::less<>> latest_;  // kind -> message
  std::uint64_t nextId_ = 1;
  std::uint64_t viewOrder_ = 0;
  std::uint64_t dropped_ = 0;
  std::function<void()> onChange_;
  platform::UniqueFd wake_;
};

}  // namespace velto::service
