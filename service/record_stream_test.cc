// The record stream on the real server, in this process: clients that read,
// one that stops reading and one that goes away.
#include "service/record_stream.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/server.h"
#include "service/settings_schema.h"
#include "service/settings_store.h"
#include "service/testing/http_client.h"
#include "service/testing/page_catalog.h"
#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

// A client of the stream, reading only when told to.
struct Client {
  explicit Client(int port) : connection(port) {
    connection.send(httpRequest("GET", "/api/stream", apiHeaders(port, token)));
  }
  // Reads until `text` has come, the end, or the limit.
  bool readUntil(std::string_view text, std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (received.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{connection.fd(), POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return false;
      char buffer[65536];
      ssize_t count = ::read(connection.fd(), buffer, sizeof buffer);
      if (count <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(count));
      // Only the tail can still hold the start of what is looked for.
      if (received.size() > 1 << 20) received.erase(0, received.size() - 4096);
    }
    return true;
  }
  // Reads to the end of the connection; whether it came within the limit.
  bool endsWithin(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    char buffer[65536];
    while (Clock::now() < deadline) {
      pollfd ready{connection.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      if (::read(connection.fd(), buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }
  HttpConnection connection;
  std::string received;
};

struct RecordStreamTest : ::testing::Test {
  TempDir dir;
  SettingsStore store{dir.path() / "settings.json", pageCatalog()};
  Api api{store, defaultSettings()};
  RecordStream stream{{.streams = 3, .bufferBytes = 16 * 1024}};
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

  template <typename Condition>
  bool within(std::chrono::milliseconds limit, Condition condition) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(RecordStreamTest, ANewClientGetsItsNumberAndTheLatestOfEachKindThenEveryRecord) {
  stream.publish("S", "", "@S0000FF0H0");
  stream.publish("S", "", "@S0001FF0H0");
  stream.publish("T", "", "@T202612022146593A");
  Client client(server.port());
  ASSERT_TRUE(client.readUntil("@T202612022146593A"));
  EXPECT_NE(client.received.find("event: hello\ndata: {\"stream\":1}\n\n"), std::string::npos);
  EXPECT_EQ(client.received.find("@S0000FF0H0"), std::string::npos) << "only the latest of a kind";
  EXPECT_NE(client.received.find("@S0001FF0H0"), std::string::npos);
  EXPECT_NE(client.received.find("text/event-stream"), std::string::npos);
  stream.publish("", "meter", "{\"running\":true}");
  EXPECT_TRUE(client.readUntil("event: meter\ndata: {\"running\":true}\n\n"));
}

TEST_F(RecordStreamTest, AClientThatStopsReadingIsCutAndTheOthersGetEverything) {
  Client slow(server.port());
  Client reader(server.port());
  ASSERT_TRUE(slow.readUntil("hello"));
  ASSERT_TRUE(reader.readUntil("hello"));
  // Each record waits for the reader, never for the one that does not
  // read; the socket buffers between take a few megabytes before the
  // stream's own buffer fills.
  const std::string filler(1000, 'x');
  int sent = 0;
  for (; sent < 100000 && stream.dropped() == 0; ++sent) {
    std::string record = "@" + std::to_string(sent) + filler;
    stream.publish("", "", record);
    ASSERT_TRUE(reader.readUntil(record + "\n\n")) << "record " << sent;
  }
  EXPECT_EQ(stream.dropped(), 1u);
  EXPECT_TRUE(within(5s, [&] { return stream.streams() == 1; })) << "the slow client is cut";
  EXPECT_TRUE(slow.endsWithin(10s));
  stream.publish("", "", "@after");
  EXPECT_TRUE(reader.readUntil("@after"));
}

TEST_F(RecordStreamTest, AVanishedClientFreesItsPlaceAndItsViewAtTheNextRecord) {
  Client kept(server.port());
  ASSERT_TRUE(kept.readUntil("hello"));
  {
    Client gone(server.port());
    ASSERT_TRUE(gone.readUntil("{\"stream\":2}"));
    ASSERT_TRUE(stream.setView(2, {true, "chatgpt"}));
    EXPECT_TRUE(stream.shown().visible);
    Client third(server.port());
    ASSERT_TRUE(third.readUntil("hello"));
    Client refused(server.port());
    EXPECT_TRUE(refused.readUntil("503"));
  }
  // Gone without a word: the next records find out.
  EXPECT_TRUE(within(5s, [&] {
    stream.publish("T", "", "@T202612022146593A");
    return stream.streams() == 1;
  }));
  EXPECT_FALSE(stream.shown().visible);
  EXPECT_FALSE(stream.setView(2, {true, "chatgpt"}));
  Client next(server.port());
  EXPECT_TRUE(next.readUntil("{\"stream\":4}"));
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

}  // namespace
}  // namespace velto::service
