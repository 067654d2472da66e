// The record stream on the real server, in this process: clients that read,
// one that stops reading, one that goes away, and a hundred at once.
#include "service/record_stream.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/server.h"
#include "service/settings_schema.h"
#include "service/settings_store.h"
#include "service/testing/http_client.h"
#include "service/testing/within.h"
#include "service/testing/page_catalog.h"
#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

// A client of the stream on one connection, its answers read as they come:
// each answer's status and head, and a stream's body taken out of its
// chunks and cut into events. It reads only when pumped.
struct Peer {
  explicit Peer(int port) : port(port), connection(port) { ask(); }

  void ask() { connection.send(httpRequest("GET", "/api/stream", apiHeaders(port, token))); }

  // The latest answer's header `name`, "" when it has none.
  std::string header(std::string_view name) const {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      auto line = std::string_view(head).substr(at + 2);
      line = line.substr(0, line.find("\r\n"));
      if (line.size() > name.size() + 1 && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0)
        return std::string(line.substr(name.size() + 1 + (line[name.size() + 1] == ' ')));
    }
    return "";
  }

  // Whether an event that no earlier wait went past holds `text`; the wait
  // goes past it.
  bool seen(std::string_view text) {
    for (; scanned < events.size(); ++scanned) {
      if (events[scanned].find(text) != std::string::npos) {
        ++scanned;
        return true;
      }
    }
    return false;
  }
  bool has(std::string_view text) const {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.find(text) != std::string::npos; });
  }

  // Takes what the socket holds; the connection ended when nothing came.
  void take() {
    char buffer[65536];
    ssize_t count = ::read(connection.fd(), buffer, sizeof buffer);
    if (count <= 0) {
      ended = true;
      return;
    }
    raw.append(buffer, static_cast<std::size_t>(count));
    parse();
  }

  int port;
  HttpConnection connection;
  int status = 0;                   // of the latest answer
  std::string head;                 // of the latest answer
  std::string answer;               // the latest answer's body, when it had a length
  int answers = 0;                  // complete ones
  int refusals = 0;                 // 503s
  bool insistent = false;           // asks again at once when refused
  bool ended = false;               // the server closed the connection
  std::vector<std::string> events;  // of a stream, without the blank line after each
  std::size_t scanned = 0;

 private:
  void parse() {
    while (true) {
      if (state == State::head) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        head = raw.substr(0, end);
        raw.erase(0, end + 4);
        status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        if (header("Transfer-Encoding") == "chunked") {
          state = State::chunks;
        } else {
          left = std::strtoul(header("Content-Length").c_str(), nullptr, 10);
          state = State::sized;
        }
      } else if (state == State::sized) {
        if (raw.size() < left) return;
        answer = raw.substr(0, left);
        raw.erase(0, left);
        state = State::head;
        ++answers;
        if (status == 503) {
          ++refusals;
          if (insistent) ask();
        }
      } else {
        auto line = raw.find("\r\n");
        if (line == std::string::npos) return;
        std::size_t size = std::strtoul(raw.c_str(), nullptr, 16);
        if (raw.size() < line + 2 + size + 2) return;
        body.append(raw, line + 2, size);
        raw.erase(0, line + 2 + size + 2);
        if (size == 0) {
          state = State::head;
          ++answers;
        }
        for (std::size_t end; (end = body.find("\n\n")) != std::string::npos; body.erase(0, end + 2))
          events.push_back(body.substr(0, end));
      }
    }
  }

  enum class State { head, sized, chunks } state = State::head;
  std::string raw;   // not parsed yet
  std::string body;  // a stream's, after its last whole event
  std::size_t left = 0;
};

// Reads every peer that has something until `done()` holds or the limit
// passes; whether it came to hold.
template <typename Done>
bool pumpUntil(const std::vector<Peer*>& peers, Done done, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  std::vector<pollfd> ready(peers.size());
  while (!done()) {
    if (Clock::now() > deadline) return false;
    for (std::size_t i = 0; i < peers.size(); ++i)
      ready[i] = {peers[i]->ended ? -1 : peers[i]->connection.fd(), POLLIN, 0};
    if (::poll(ready.data(), ready.size(), 50) < 0) return false;
    for (std::size_t i = 0; i < peers.size(); ++i)
      if (ready[i].revents) peers[i]->take();
  }
  return true;
}

bool waitFor(Peer& peer, std::string_view text) { return pumpUntil({&peer}, [&] { return peer.seen(text); }, 5s); }
bool endsWithin(Peer& peer, std::chrono::milliseconds limit) {
  return pumpUntil({&peer}, [&] { return peer.ended; }, limit);
}

// The real server with a stream of the given limits, serving on its own
// thread.
struct StreamBed : ::testing::Test {
  explicit StreamBed(RecordStream::Limits limits) : stream(limits) {}

  TempDir dir;
  SettingsStore store{dir.path() / "settings.json", pageCatalog()};
  Api api{store, defaultSettings()};
  RecordStream stream;
  PageServer server{dir.path(), std::string(token), api};
  std::thread serving;

  void SetUp() override {
    server.attachStream(&stream);
    ASSERT_TRUE(server.bind());
    serving = std::thread([this] { server.serve(); });
  }
  void TearDown() override {
    server.stop();
    serving.join();
  }
};

struct RecordStreamTest : StreamBed {
  RecordStreamTest() : StreamBed({.streams = 3, .bufferBytes = 16 * 1024}) {}
};

TEST_F(RecordStreamTest, ANewClientGetsItsNumberAndTheLatestOfEachKindThenEveryRecord) {
  stream.publish("S", "", "@S0000FF0H0");
  stream.publish("S", "", "@S0001FF0H0");
  stream.publish("T", "", "@T202612022146593A");
  Peer client(server.port());
  ASSERT_TRUE(waitFor(client, "@T202612022146593A"));
  EXPECT_EQ(client.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(client.events.front(), "event: hello\ndata: {\"stream\":1}");
  EXPECT_FALSE(client.has("@S0000FF0H0")) << "only the latest of a kind";
  EXPECT_TRUE(client.has("@S0001FF0H0"));
  stream.publish("", "meter", "{\"running\":true}");
  ASSERT_TRUE(waitFor(client, "\"running\""));
  EXPECT_EQ(client.events.back(), "event: meter\ndata: {\"running\":true}");
}

TEST_F(RecordStreamTest, AClientThatStopsReadingIsCutAndTheOthersGetEverything) {
  Peer slow(server.port());
  Peer reader(server.port());
  ASSERT_TRUE(waitFor(slow, "hello"));
  ASSERT_TRUE(waitFor(reader, "hello"));
  // Each record waits for the reader, never for the one that does not
  // read; the socket buffers between take some before the stream's own
  // buffer fills.
  const std::string filler(1000, 'x');
  int sent = 0;
  for (; sent < 100000 && stream.dropped() == 0; ++sent) {
    std::string record = "@" + std::to_string(sent) + filler;
    stream.publish("", "", record);
    ASSERT_TRUE(waitFor(reader, record)) << "record " << sent;
  }
  EXPECT_EQ(stream.dropped(), 1u);
  EXPECT_TRUE(within(5s, [&] { return stream.streams() == 1; })) << "the slow client is cut";
  EXPECT_TRUE(endsWithin(slow, 10s));
  stream.publish("", "", "@after");
  EXPECT_TRUE(waitFor(reader, "@after"));
}

TEST_F(RecordStreamTest, AVanishedClientFreesItsPlaceAndItsViewAtTheNextRecord) {
  Peer kept(server.port());
  ASSERT_TRUE(waitFor(kept, "hello"));
  {
    Peer gone(server.port());
    ASSERT_TRUE(waitFor(gone, "{\"stream\":2}"));
    ASSERT_TRUE(stream.setView(2, {true, "chatgpt"}));
    EXPECT_TRUE(stream.shown().visible);
    Peer third(server.port());
    ASSERT_TRUE(waitFor(third, "hello"));
    Peer refused(server.port());
    EXPECT_TRUE(pumpUntil({&refused}, [&] { return refused.refusals == 1; }));
  }
  // Gone without a word: the next records find out.
  EXPECT_TRUE(within(5s, [&] {
    stream.publish("T", "", "@T202612022146593A");
    return stream.streams() == 1;
  }));
  EXPECT_FALSE(stream.shown().visible);
  EXPECT_FALSE(stream.setView(2, {true, "chatgpt"}));
  Peer next(server.port());
  EXPECT_TRUE(waitFor(next, "{\"stream\":4}"));
}

TEST_F(RecordStreamTest, TheStreamNeedsTheTokenAndTheHostAndIsOnlyAGet) {
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {httpRequest("GET", "/api/stream", apiHeaders(server.port(), "wrong")), "403"},
      {httpRequest("GET", "/api/stream", {{"Host", "localhost"}, {"Authorization", "Bearer " + std::string(token)}}),
       "403"},
      {httpRequest("POST", "/api/stream", apiHeaders(server.port(), token), "{}"), "404"},
  };
  for (const Case& c : cases) {
    HttpConnection connection(server.port());
    connection.send(c.request);
    auto reply = connection.receive(5s);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(std::to_string(reply->status), c.status) << c.request;
  }
  EXPECT_EQ(stream.streams(), 0u);
}

// A hundred pages at once, each on its own connection.
std::vector<std::unique_ptr<Peer>> hundredPeers(int port) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 100; ++i) peers.push_back(std::make_unique<Peer>(port));
  return peers;
}

std::vector<Peer*> pointers(const std::vector<std::unique_ptr<Peer>>& peers) {
  std::vector<Peer*> all;
  for (const auto& peer : peers) all.push_back(peer.get());
  return all;
}

// Every event a stream got, hello aside, is one of `records` in order.
void expectEvery(const Peer& peer, const std::vector<std::string>& records) {
  ASSERT_FALSE(peer.events.empty());
  EXPECT_TRUE(peer.events.front().starts_with("event: hello\n"));
  ASSERT_EQ(peer.events.size(), records.size() + 1);
  for (std::size_t i = 0; i < records.size(); ++i)
    ASSERT_EQ(peer.events[i + 1], "data: " + records[i]) << "record " << i;
}

struct ShippedLimitTest : StreamBed {
  ShippedLimitTest() : StreamBed({}) {}
};

TEST_F(ShippedLimitTest, OfAHundredAskingAtOnceTheLimitStreamsAndTheRestAreToldWhenToComeBack) {
  auto peers = hundredPeers(server.port());
  auto all = pointers(peers);
  ASSERT_TRUE(pumpUntil(all, [&] {
    return std::all_of(all.begin(), all.end(), [](Peer* p) { return p->status == 200 || p->answers > 0; });
  }));
  std::vector<Peer*> streaming, refused;
  for (Peer* peer : all) (peer->status == 200 ? streaming : refused).push_back(peer);
  ASSERT_EQ(streaming.size(), RecordStream::Limits{}.streams);
  for (Peer* peer : refused) {
    EXPECT_EQ(peer->status, 503);
    EXPECT_EQ(peer->header("Retry-After"), std::to_string(RecordStream::retryAfterSeconds));
    EXPECT_EQ(peer->header("Content-Type"), "application/json");
    EXPECT_TRUE(peer->answer.starts_with("{\"error\":\"")) << peer->answer;
    // From now on they ask again as soon as they are refused, on the same
    // connection, while the streams go on.
    peer->insistent = true;
    peer->ask();
  }

  std::vector<std::string> records;
  std::future<std::optional<HttpReply>> call;
  for (int i = 0; i < 100; ++i) {
    records.push_back("@S" + std::to_string(i));
    stream.publish("", "", records.back());
    if (i == 50) call = std::async(std::launch::async, [&] { return callApi(server.port(), token, "state", "{}"); });
    ASSERT_TRUE(pumpUntil(all, [&] {
      return std::all_of(streaming.begin(), streaming.end(),
                         [&](Peer* p) { return p->events.size() == records.size() + 1; });
    })) << "record " << i;
  }
  auto reply = call.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  for (Peer* peer : streaming) expectEvery(*peer, records);
  ASSERT_TRUE(pumpUntil(all, [&] {
    return std::all_of(refused.begin(), refused.end(), [](Peer* p) { return p->ended || p->refusals >= 2; });
  }));
  for (Peer* peer : refused) EXPECT_FALSE(peer->ended) << "a refusal keeps the connection";

  // A stream closes: the next record finds out, and one of those asking
  // again gets its place.
  Peer* leaving = streaming.front();
  std::erase(all, leaving);
  std::erase_if(peers, [&](const auto& p) { return p.get() == leaving; });
  Peer* admitted = nullptr;
  ASSERT_TRUE(pumpUntil(all, [&] {
    stream.publish("T", "", "@T202612022146593A");
    auto in = std::find_if(refused.begin(), refused.end(), [](Peer* p) { return p->status == 200; });
    admitted = in == refused.end() ? nullptr : *in;
    return admitted != nullptr;
  }));
  EXPECT_TRUE(waitFor(*admitted, "@T202612022146593A"));
  EXPECT_EQ(stream.streams(), RecordStream::Limits{}.streams);
  EXPECT_EQ(std::count_if(refused.begin(), refused.end(), [](Peer* p) { return p->status == 200; }), 1);
}

struct HundredStreamsTest : StreamBed {
  // A hundred readers and the one that never reads.
  HundredStreamsTest() : StreamBed({.streams = 101}) {}
};

TEST_F(HundredStreamsTest, EachGetsEveryRecordInOrderWhileOneThatNeverReadsIsDropped) {
  Peer idle(server.port());
  auto peers = hundredPeers(server.port());
  auto readers = pointers(peers);
  ASSERT_TRUE(pumpUntil(readers, [&] {
    return std::all_of(readers.begin(), readers.end(), [](Peer* p) { return !p->events.empty(); });
  }));
  ASSERT_TRUE(within(5s, [&] { return stream.streams() == 101; }));

  // Published as fast as the slowest reader allows with a few records in
  // flight, far below any reader's buffer.
  constexpr std::size_t inFlight = 8;
  const std::string filler(1000, 'x');
  std::vector<std::string> records;
  // Several times what the idle one's buffer and sockets hold.
  for (int i = 0; i < 500; ++i) {
    records.push_back("@" + std::to_string(i) + filler);
    stream.publish("", "", records.back());
    ASSERT_TRUE(pumpUntil(readers, [&] {
      return std::all_of(readers.begin(), readers.end(),
                         [&](Peer* p) { return p->events.size() + inFlight > records.size(); });
    })) << "record " << i;
  }
  ASSERT_TRUE(pumpUntil(readers, [&] {
    return std::all_of(readers.begin(), readers.end(), [&](Peer* p) { return p->events.size() == records.size() + 1; });
  }));
  for (Peer* peer : readers) expectEvery(*peer, records);
  EXPECT_EQ(stream.dropped(), 1u);
  EXPECT_TRUE(endsWithin(idle, 10s));
  EXPECT_TRUE(within(5s, [&] { return stream.streams() == 100; }));
}

}  // namespace
}  // namespace velto::service
