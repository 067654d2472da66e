// Valid API calls to the real velto-core, each on a fresh connection as a
// reloaded page makes them, while hostile connections without the token are
// held open against it: calls per second, median and 99th percentile
// latency, failed calls (no answer within 10 s, or not 200), and the
// service's peak resident memory. The hostile connections either misbehave
// in every way the server cuts off, or (PagePolls) behave: as many as the
// service takes, each asking for /catalog.json every 4 s. The goal there is
// a p99 under 100 ms.
//
// VELTO_CORE=/path/to/velto-core measures another build of the service.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "service/testing/hostile_clients.h"
#include "service/testing/http_client.h"
#include "service/testing/service_process.h"
#include "service/testing/temp_dir.h"

namespace {

using namespace velto::service;
using Clock = std::chrono::steady_clock;

std::filesystem::path corePath() {
  const char* other = std::getenv("VELTO_CORE");
  return other && *other ? other : VELTO_CORE_PATH;
}

// A service that does not bound its memory is stopped by the kernel at
// 4 GiB instead of taking the machine with it.
void capAddressSpace(pid_t pid) {
  rlimit cap{4ull << 30, 4ull << 30};
  prlimit(pid, RLIMIT_AS, &cap, nullptr);
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// The benchmark holds a connection per hostile client.
void raiseOwnOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

void measureCalls(benchmark::State& state, std::vector<Hostility> kinds) {
  raiseOwnOpenFileLimit();
  TempDir dir;
  ServiceProcess service(corePath(), {"--shell", "--parent", std::to_string(getpid())}, dir.path() / "settings.json");
  capAddressSpace(service.pid());
  int port = 0;
  std::string token;
  if (!service.readEntry(port, token)) {
    state.SkipWithError("velto-core did not start");
    return;
  }
  auto count = static_cast<std::size_t>(state.range(0));
  HostileClients hostile(port, count, std::move(kinds));
  for (auto until = Clock::now() + std::chrono::seconds(20); hostile.open() < count && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> latencies;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply = callApi(port, token, "state", "{}", std::chrono::seconds(10));
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply || reply->status != 200) ++failed;
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["hostile_open"] = static_cast<double>(hostile.open());
  state.counters["service_peak_mb"] = static_cast<double>(service.statusKib("VmHWM").value_or(-1024)) / 1024;
}

void ValidCallsWhileHostileConnectionsAreOpen(benchmark::State& state) {
  measureCalls(state, {Hostility::idle, Hostility::trickle, Hostility::headerFlood, Hostility::chunkedFlood,
                       Hostility::unframedFlood});
}

void ValidCallsWhileTokenlessPagePollsHoldEveryConnection(benchmark::State& state) {
  measureCalls(state, {Hostility::pagePoll});
}

BENCHMARK(ValidCallsWhileHostileConnectionsAreOpen)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

// 4096 is the most connections the service takes.
BENCHMARK(ValidCallsWhileTokenlessPagePollsHoldEveryConnection)
    ->Arg(4096)
    ->UseRealTime()
    ->MinTime(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
