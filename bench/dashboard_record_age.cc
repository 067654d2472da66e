// A record's age when a page's stream has it: a control pressed, then
// released, on the live runtime (the real one, on fakes of its devices),
// which tells the dashboard feed of each new state, and a client of the real
// server reads the status word it becomes. Median and 99th percentile over
// the presses; goal: median at most 5 ms.
//
// Then the API's latency (POST /api/state) with no stream open; with 100
// streams open on a server that allows them while records come at a page's
// rate; and with 100 clients that behave as the page does against the
// service's own limit (a few stream, the rest come back when Retry-After
// says). For comparison, 100 clients that ignore Retry-After and ask again
// in tight loops.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keys/linux_key_codes.h"
#include "live/testing/live_bed.h"
#include "platform/child_process.h"
#include "platform/linux/poll_main_loop.h"
#include "service/dashboard_feed.h"
#include "service/server.h"
#include "service/settings_schema.h"
#include "service/settings_store.h"
#include "service/testing/http_client.h"
#include "service/testing/within.h"
#include "service/testing/temp_dir.h"

namespace {

using namespace velto::service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A server of its own on its own thread, around the one Api.
struct Served {
  Served(Api& api, RecordStream::Limits limits) : stream(limits), server(VELTO_PAGE_ROOT, std::string(token), api) {
    server.attachStream(&stream);
    if (!server.bind()) std::abort();
    serving = std::thread([this] { server.serve(); });
  }
  ~Served() {
    server.stop();
    serving.join();
  }
  RecordStream stream;
  PageServer server;
  std::thread serving;
};

// Records at the rate the keyboard screen makes them while the meter runs
// and a program steps: the clock once a second, a step now and then, the
// status word with its level the rest of the time.
class Publisher {
 public:
  Publisher(RecordStream& stream, int perSecond) : thread_([this, &stream, perSecond] {
    auto next = Clock::now();
    for (long n = 0; running_; ++n) {
      auto start = Clock::now();
      if (n % perSecond == 0) {
        stream.publish("T", "", "@T202612311200003A");
      } else if (n % 10 == 0) {
        stream.publish("D", "", "@D1KR03" + std::to_string(10 + n % 90));
      } else {
        stream.publish("S", "", std::string("@S0001FF") + "0123456789ABCDEF"[n % 16] + "S1");
      }
      took_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      ++published_;
      next += std::chrono::microseconds(1'000'000 / perSecond);
      std::this_thread::sleep_until(next);
    }
  }) {}
  ~Publisher() { stop(); }
  long published() const { return published_; }
  // How long each publish took, in microseconds; once stopped.
  const std::vector<double>& stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return took_;
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<long> published_{0};
  std::vector<double> took_;
  std::thread thread_;
};

// Clients that do what the page does, all on one thread: ask for a stream,
// read it for as long as it lasts (and ask again a second after it ends),
// and after a refusal ask again on the same connection once Retry-After
// has passed, spread by up to half again.
class Pages {
 public:
  Pages(int port, int count) : port_(port), pages_(static_cast<std::size_t>(count)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pages() {
    running_ = false;
    thread_.join();
  }
  long streaming() const { return streaming_; }
  long refusals() const { return refusals_; }
  long bytes() const { return bytes_; }

 private:
  struct Page {
    std::unique_ptr<HttpConnection> connection;
    std::string head;  // of the answer coming
    bool asked = false;
    bool streaming = false;
    Clock::time_point askAt;
  };

  void run() {
    std::mt19937 random(1);
    std::uniform_real_distribution<double> spread(1.0, 1.5);
    std::vector<pollfd> ready;
    std::vector<Page*> readable;
    while (running_) {
      auto now = Clock::now();
      auto wake = now + 50ms;
      ready.clear();
      readable.clear();
      for (Page& page : pages_) {
        if (!page.asked && now >= page.askAt) {
          if (!page.connection) page.connection = std::make_unique<HttpConnection>(port_);
          page.connection->send(httpRequest("GET", "/api/stream", apiHeaders(port_, token)));
          page.asked = true;
        }
        if (!page.asked) wake = std::min(wake, page.askAt);
        if (page.connection) {
          ready.push_back({page.connection->fd(), POLLIN, 0});
          readable.push_back(&page);
        }
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      if (::poll(ready.data(), ready.size(), static_cast<int>(std::max<long>(wait, 0))) < 0) return;
      for (std::size_t i = 0; i < ready.size(); ++i) {
        if (ready[i].revents) take(*readable[i], random, spread);
      }
    }
  }

  void take(Page& page, std::mt19937& random, std::uniform_real_distribution<double>& spread) {
    char buffer[65536];
    ssize_t count = ::read(page.connection->fd(), buffer, sizeof buffer);
    if (count <= 0) {
      if (page.streaming) --streaming_;
      page = Page{};
      page.askAt = Clock::now() + 1s;
      return;
    }
    bytes_ += count;
    if (page.streaming) return;
    page.head.append(buffer, static_cast<std::size_t>(count));
    auto end = page.head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (page.head.compare(9, 3, "200") == 0) {
      page.streaming = true;
      ++streaming_;
      return;
    }
    auto number = [&](const char* name) {
      auto at = page.head.find(name);
      return at < end ? std::atol(page.head.c_str() + at + std::strlen(name)) : 0L;
    };
    if (page.head.size() < end + 4 + static_cast<std::size_t>(number("Content-Length: "))) return;
    ++refusals_;
    long seconds = std::max(number("Retry-After: "), 1L);
    page.head.clear();
    page.asked = false;
    page.askAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds * spread(random) * 1s);
  }

  int port_;
  std::vector<Page> pages_;
  std::atomic<bool> running_{true};
  std::atomic<long> streaming_{0}, refusals_{0}, bytes_{0};
  std::thread thread_;
};

// POST /api/state on a fresh connection each, spread over about four
// seconds so that the calls meet records at every point of their cycle and
// refused pages coming back.
std::vector<double> measureApi(int port) {
  std::mt19937 random(2);
  std::uniform_int_distribution<int> pause(5000, 15000);
  std::vector<double> latencies;
  for (int i = 0; i < 400; ++i) {
    auto start = Clock::now();
    auto reply = callApi(port, token, "state", "{}");
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "an API call failed\n");
      std::exit(1);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
  }
  return latencies;
}

void printLatency(const char* label, const std::vector<double>& latencies, const std::string& note = "") {
  std::printf("  %-58s median %.3f ms, p99 %.3f ms%s\n", label, percentile(latencies, 0.5),
              percentile(latencies, 0.99), note.c_str());
}

// 100 clients in tight loops, each asking for `target` on a fresh
// connection again and again; the API's latency meanwhile.
std::vector<double> hammered(int port, const std::string& target, long& answered) {
  std::atomic<bool> hammering{true};
  std::atomic<long> count{0};
  std::vector<std::thread> hammers;
  for (int i = 0; i < 100; ++i) {
    hammers.emplace_back([&] {
      while (hammering) {
        HttpConnection connection(port);
        auto headers = apiHeaders(port, token);
        headers.emplace_back("Connection", "close");
        connection.send(httpRequest("GET", target, headers));
        if (connection.endsWithin(5s)) ++count;
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  auto latencies = measureApi(port);
  hammering = false;
  for (auto& t : hammers) t.join();
  answered = count;
  return latencies;
}

}  // namespace

int main() {
  std::string error;
  TempDir dir;
  auto catalog = loadCatalog(VELTO_PAGE_ROOT, error);
  if (!catalog) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  SettingsStore store(dir.path() / "settings.json", *catalog);
  Api api(store, defaultSettings());
  auto shipped = std::make_unique<Served>(api, RecordStream::Limits{});
  RecordStream& stream = shipped->stream;
  const int port = shipped->server.port();
  DashboardFeed feed(*catalog, stream, velto::platform::newPollMainLoop, velto::platform::posixProcessLauncher(),
                     dir.path() / "no-helper");
  velto::live::testing::LiveBed bed{{.keymap = true, .typer = true, .published = [&] {
    if (bed.runtime) feed.liveStateChanged(bed.state());
  }}};
  feed.readLiveStateFrom([&] { return bed.state(); });
  velto::live::LiveSettings settings;
  settings.enabled = true;
  bed.enable(settings);
  bed.source.plug(1);
  api.attachDashboard(&feed);

  {
    HttpConnection client(port);
    client.send(httpRequest("GET", "/api/stream", apiHeaders(port, token)));
    std::string received;
    auto readUntil = [&](std::string_view text) {
      auto deadline = Clock::now() + 5s;
      while (received.find(text) == std::string::npos) {
        pollfd ready{client.fd(), POLLIN, 0};
        if (Clock::now() > deadline || ::poll(&ready, 1, 100) < 0) return false;
        if (!ready.revents) continue;
        char buffer[4096];
        ssize_t count = ::read(client.fd(), buffer, sizeof buffer);
        if (count <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(count));
      }
      received.clear();
      return true;
    };
    if (!readUntil("@S")) return 1;

    std::vector<double> ages;
    for (int press = 0; press < 1000; ++press) {
      const std::string expected = press % 2 == 0 ? "@S0001FF0H1" : "@S0000FF0H1";
      auto start = Clock::now();
      if (press % 2 == 0) {
        bed.source.press(1, velto::keys::code::key_q);  // k1 on the factory keymap
      } else {
        bed.source.release(1, velto::keys::code::key_q);
      }
      if (!readUntil(expected)) {
        std::fprintf(stderr, "record %d never came\n", press);
        return 1;
      }
      ages.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(2ms);
    }
    std::printf("record age (control pressed or released -> status word read by a stream client), %zu changes:\n",
                ages.size());
    std::printf("  median %.3f ms, p99 %.3f ms (goal: median <= 5 ms)\n", percentile(ages, 0.5),
                percentile(ages, 0.99));
  }
  // The client went without a word: the clock's next record finds out.
  if (!within(5s, [&] { return stream.streams() == 0; })) {
    std::fprintf(stderr, "the record-age client's stream never ended\n");
    return 1;
  }

  constexpr int perSecond = 80;
  std::printf("API latency (POST /api/state, fresh connection each), 400 calls over about 4 s:\n");
  printLatency("(i) no stream open:", measureApi(port));
  {
    Served wide(api, {.streams = 100});
    Publisher publisher(wide.stream, perSecond);
    Pages pages(wide.server.port(), 100);
    if (!within(10s, [&] { return pages.streaming() == 100; })) {
      std::fprintf(stderr, "only %ld of 100 streams opened\n", pages.streaming());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    auto latencies = measureApi(wide.server.port());
    const auto& took = publisher.stop();
    printLatency("(ii) 100 streams open, 80 records/s to each:", latencies,
                 " (" + std::to_string(took.size()) + " records, " + std::to_string(wide.stream.dropped()) +
                     " streams dropped)");
    std::printf("      one publish to the 100 streams took: median %.1f us, p99 %.1f us, most %.1f us\n",
                percentile(took, 0.5), percentile(took, 0.99), percentile(took, 1.0));
  }
  {
    Publisher publisher(stream, perSecond);
    Pages pages(port, 100);
    if (!within(10s, [&] { return pages.streaming() == 4 && pages.refusals() >= 96; })) {
      std::fprintf(stderr, "%ld streaming, %ld refused\n", pages.streaming(), pages.refusals());
      return 1;
    }
    auto latencies = measureApi(port);
    printLatency("(iii) 100 pages on the shipped limit (4 stream, 96 wait):", latencies,
                 " (" + std::to_string(pages.streaming()) + " streaming, " + std::to_string(pages.refusals()) +
                     " refusals so far)");
  }
  // For comparison: what 100 clients that never wait cost this machine's one
  // server thread, asking for a stream or for a page that is not there.
  {
    if (!within(5s, [&] { return stream.streams() == 0; })) return 1;
    Pages full(port, 4);
    if (!within(5s, [&] { return full.streaming() == 4; })) return 1;
    long refused = 0, missing = 0;
    auto streams = hammered(port, "/api/stream", refused);
    auto pages = hammered(port, "/no-such-page", missing);
    printLatency("for comparison, 100 tight loops asking for a 5th stream:", streams,
                 " (" + std::to_string(refused) + " refused)");
    printLatency("for comparison, 100 tight loops asking for a missing page:", pages,
                 " (" + std::to_string(missing) + " answered)");
  }
  feed.stop();
  bed.source.unplug(1);
  shipped.reset();
  return 0;
}
