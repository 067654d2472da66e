// A record's age when a page's stream has it: a control pressed, then
// released, on the live runtime (the real one, on fakes of its devices),
// which tells the dashboard feed of each new state, and a client of the real
// server reads the status word it becomes. Median and 99th percentile over the presses;
// goal: median at most 5 ms. Also the API's latency while 4 streams are
// open (the most the service allows) and 100 clients keep asking for more.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
  RecordStream stream;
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
  PageServer server(VELTO_PAGE_ROOT, std::string(token), api);
  server.attachStream(&stream);
  if (!server.bind()) return 1;
  std::thread serving([&] { server.serve(); });

  HttpConnection client(server.port());
  client.send(httpRequest("GET", "/api/stream", apiHeaders(server.port(), token)));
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
  std::printf("record age (control pressed or released -> status word read by a stream client), %zu changes:\n", ages.size());
  std::printf("  median %.3f ms, p99 %.3f ms (goal: median <= 5 ms)\n", percentile(ages, 0.5), percentile(ages, 0.99));

  // The API while streams are full and 100 clients keep asking for one.
  std::vector<std::unique_ptr<HttpConnection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<HttpConnection>(server.port()));
    open.back()->send(httpRequest("GET", "/api/stream", apiHeaders(server.port(), token)));
  }
  auto measureApi = [&] {
    std::vector<double> latencies;
    for (int i = 0; i < 300; ++i) {
      auto start = Clock::now();
      auto reply = callApi(server.port(), token, "state", "{}");
      if (!reply || reply->status != 200) return std::vector<double>{};
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return latencies;
  };
  auto quiet = measureApi();
  // 100 clients in tight loops, each asking for `target` on a fresh
  // connection again and again; the API's latency meanwhile.
  auto hammered = [&](const std::string& target, long& answered) {
    std::atomic<bool> hammering{true};
    std::atomic<long> count{0};
    std::vector<std::thread> hammers;
    for (int i = 0; i < 100; ++i) {
      hammers.emplace_back([&] {
        while (hammering) {
          HttpConnection connection(server.port());
          auto headers = apiHeaders(server.port(), token);
          headers.emplace_back("Connection", "close");
          connection.send(httpRequest("GET", target, headers));
          if (connection.endsWithin(5s)) ++count;
        }
      });
    }
    std::this_thread::sleep_for(200ms);
    auto latencies = measureApi();
    hammering = false;
    for (auto& t : hammers) t.join();
    answered = count;
    return latencies;
  };
  long refused = 0, pages = 0;
  auto streams = hammered("/api/stream", refused);
  // The same load on a page file, which is no stream: what 100 such clients
  // cost this machine's one server thread whatever they ask for.
  auto files = hammered("/no-such-page", pages);
  if (quiet.empty() || streams.empty() || files.empty()) {
    std::fprintf(stderr, "an API call failed\n");
    return 1;
  }
  std::printf("API latency (POST /api/state, fresh connection each), 300 calls:\n");
  std::printf("  with 4 streams open:                                  median %.3f ms, p99 %.3f ms\n",
              percentile(quiet, 0.5), percentile(quiet, 0.99));
  std::printf("  and 100 clients asking for a 5th stream meanwhile:    median %.3f ms, p99 %.3f ms (%ld refused)\n",
              percentile(streams, 0.5), percentile(streams, 0.99), refused);
  std::printf("  for comparison, 100 clients asking for a missing page: median %.3f ms, p99 %.3f ms (%ld answered)\n",
              percentile(files, 0.5), percentile(files, 0.99), pages);
  feed.stop();
  bed.source.unplug(1);
  server.stop();
  serving.join();
  return 0;
}
