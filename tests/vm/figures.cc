#include "tests/vm/figures.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/vm/bed_config.h"

namespace velto::vm {
namespace {

using namespace std::chrono_literals;

struct Spread {
  double median = 0, p99 = 0;
};

Spread spread(std::vector<std::int64_t> ns) {
  if (ns.empty()) return {};
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]) / 1e3; };
  return {at(0.5), at(0.99)};
}

// Press and release of `usage`, `keys` times: the time from each report's
// write to the first output event it causes.
std::vector<std::int64_t> latencies(Bed& bed, std::uint8_t usage, int keys) {
  std::vector<std::int64_t> ns;
  for (int i = 0; i < keys; ++i) {
    for (bool down : {true, false}) {
      bed.output->clear();
      std::int64_t at = bed.injector->key(usage, down);
      auto seen = bed.output->waitUntil([](const std::vector<KeyEvent>& e) { return !e.empty(); }, 500ms);
      if (!seen.empty() && at > 0) ns.push_back(seen.front().atNs - at);
      // Let the chord's remaining events land before the next report.
      std::this_thread::sleep_for(8ms);
    }
  }
  bed.output->clear();
  return ns;
}

// Times each thread of `pid` was put on a CPU (the third schedstat field
// counts them), summed over its threads.
long long runs(pid_t pid) {
  long long total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    long long onCpu = 0, waiting = 0, slices = 0;
    if (in >> onCpu >> waiting >> slices) total += slices;
  }
  closedir(dir);
  return total;
}

void report(const char* what, const Spread& s, std::size_t samples) {
  std::printf("vm-figure: %-40s median %8.1f us  p99 %8.1f us  (%zu samples)\n", what, s.median, s.p99, samples);
}

}  // namespace

void printFigures(Bed& bed, const std::string& runtime, int keys) {
  bed.startRuntime("floor");
  if (bed.waitForwarding(5s) < 0) {
    std::printf("vm-figure: the floor did not hold the keyboard\n");
    return;
  }
  auto floor = latencies(bed, kPassThrough.usage, keys);
  bed.stopRuntime();

  bed.startRuntime(runtime);
  if (bed.waitForwarding(5s) < 0) {
    std::printf("vm-figure: %s did not hold the keyboard\n", runtime.c_str());
    return;
  }
  auto passing = latencies(bed, kPassThrough.usage, keys);
  auto chords = latencies(bed, kChord.usage, keys);

  Spread f = spread(floor), p = spread(passing), c = spread(chords);
  report("floor: read + write, no lookup", f, floor.size());
  report((runtime + ": unbound control").c_str(), p, passing.size());
  report((runtime + ": bound chord (first key)").c_str(), c, chords.size());
  std::printf("vm-figure: added over the floor: unbound median %+.1f us p99 %+.1f us; chord median %+.1f us p99 %+.1f us\n",
              p.median - f.median, p.p99 - f.p99, c.median - f.median, c.p99 - f.p99);

  // Idle: live on, nothing pressed, nothing asked of it.
  std::this_thread::sleep_for(1s);
  long long before = runs(bed.runtime->pid());
  std::this_thread::sleep_for(5s);
  long long after = runs(bed.runtime->pid());
  std::printf("vm-figure: %s idle wake-ups: %.1f per second (%lld over 5 s, all threads)\n", runtime.c_str(),
              static_cast<double>(after - before) / 5.0, after - before);
}

}  // namespace velto::vm
