// A record's age when a page's stream has it: a state the live runtime
// publishes (a control pressed, then released) is told to the dashboard
// feed as the runtime tells it, and a client of the real server reads the
// status word it becomes. Median and 99th percentile over the presses;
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
  std::atomic<std::shared_ptr<const velto::live::LiveState>> live;
  feed.readLiveStateFrom([&] { return live.load(); });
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
    auto state = std::make_shared<velto::live::LiveState>();
    state->running = true;
    state->profile = "office";
    if (press % 2 == 0) state->heldControls = {"k1"};
    const std::string expected = press % 2 == 0 ? "@S0001FF0H0" : "@S0000FF0H0";
    auto start = Clock::now();
    live.store(state);
    feed.liveStateChanged();
    if (!readUntil(expected)) {
      std::fprintf(stderr, "record %d never came\n", press);
      return 1;
    }
    ages.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(2ms);
  }
  std::printf("record age (runtime state -> status word read by a stream client), %zu presses:\n", ages.size());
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
  std::atomic<bool> hammering{true};
  std::atomic<long> refused{0};
  std::vector<std::thread> hammers;
  for (int i = 0; i < 100; ++i) {
    hammers.emplace_back([&] {
      while (hammering) {
        HttpConnection connection(server.port());
        connection.send(httpRequest("GET", "/api/stream", apiHeaders(server.port(), token)));
        if (connection.endsWithin(5s)) ++refused;
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  auto loaded = measureApi();
  hammering = false;
  for (auto& t : hammers) t.join();
  if (quiet.empty() || loaded.empty()) {
    std::fprintf(stderr, "an API call failed\n");
    return 1;
  }
  std::printf("API latency (POST /api/state, fresh connection each), 300 calls:\n");
  std::printf("  with 4 streams open:                          median %.3f ms, p99 %.3f ms\n", percentile(quiet, 0.5),
              percentile(quiet, 0.99));
  std::printf("  and 100 clients asking for streams meanwhile: median %.3f ms, p99 %.3f ms (%ld refused)\n",
              percentile(loaded, 0.5), percentile(loaded, 0.99), refused.load());
  feed.stop();
  server.stop();
  serving.join();
  return 0;
}
