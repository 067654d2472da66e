#include "tests/vm/figures.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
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

// From the injector's write to the output event. The way from the gadget
// through dummy_hcd, usbhid and evdev to the runtime is the same for the
// floor and the runtime; the difference is the runtime's own.
struct Samples {
  std::vector<std::int64_t> fromWrite;
};

// Press and release of `usage`, `keys` times, each timed to the first output
// event it causes.
// The first `warmUp` keys are not counted: an emulated CPU translates each
// code path on its first runs, and the floor and the runtime should both be
// timed warm. With two usages they alternate, so both see the same moments.
std::vector<Samples> latencies(Bed& bed, const std::vector<std::uint8_t>& usages, int keys, int warmUp) {
  std::vector<Samples> all(usages.size());
  for (int i = 0; i < (keys + warmUp) * static_cast<int>(usages.size()); ++i) {
    std::uint8_t usage = usages[static_cast<std::size_t>(i) % usages.size()];
    Samples& samples = all[static_cast<std::size_t>(i) % usages.size()];
    bool counted = i >= warmUp * static_cast<int>(usages.size());
    for (bool down : {true, false}) {
      bed.output->clear();
      std::int64_t at = bed.injector->key(usage, down);
      auto seen = bed.output->waitUntil([](const std::vector<KeyEvent>& e) { return !e.empty(); }, 500ms);
      if (counted && !seen.empty() && at > 0) samples.fromWrite.push_back(seen.front().atNs - at);
      // Let the chord's remaining events land before the next report.
      std::this_thread::sleep_for(8ms);
    }
  }
  bed.output->clear();
  return all;
}

// Times each thread of `pid` was put on a CPU (the third schedstat field
// counts them), by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long long>> runs(pid_t pid) {
  std::map<std::string, std::pair<std::string, long long>> threads;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return threads;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat"), comm(tasks + "/" + e->d_name + "/comm");
    long long onCpu = 0, waiting = 0, slices = 0;
    std::string name;
    std::getline(comm, name);
    if (in >> onCpu >> waiting >> slices) threads[e->d_name] = {name, slices};
  }
  closedir(dir);
  return threads;
}

void report(const char* what, const Spread& s, std::size_t samples) {
  std::printf("vm-figure: %-40s median %8.1f us  p99 %8.1f us  (%zu samples)\n", what, s.median, s.p99, samples);
}

void append(Samples& to, const Samples& from) {
  to.fromWrite.insert(to.fromWrite.end(), from.fromWrite.begin(), from.fromWrite.end());
}

}  // namespace

long long totalRuns(pid_t pid) {
  long long total = 0;
  for (const auto& [tid, entry] : runs(pid)) total += entry.second;
  return total;
}

void printFigures(Bed& bed, const std::string& runtime, int keys) {
  // The floor and the runtime cannot hold the keyboard at once: they take
  // turns, in blocks, so a change in the host's load falls on both.
  const int blocks = 3, warmUp = 20;
  Samples floor, passing, chords;
  // Thread wake-ups per report written: each costs a context switch and,
  // in an emulated CPU especially, its share of the latency.
  long long floorRuns = 0, runtimeRuns = 0, floorReports = 0, runtimeReports = 0;
  for (int block = 0; block < blocks; ++block) {
    bed.startRuntime("floor");
    if (bed.waitForwarding(5s) < 0) {
      std::printf("vm-figure: the floor did not hold the keyboard\n");
      return;
    }
    long long was = totalRuns(bed.runtime->pid());
    append(floor, latencies(bed, {kPassThrough.usage}, keys / blocks, warmUp)[0]);
    floorRuns += totalRuns(bed.runtime->pid()) - was;
    floorReports += 2LL * (keys / blocks + warmUp);
    bed.stopRuntime();

    bed.startRuntime(runtime);
    if (bed.waitForwarding(5s) < 0) {
      std::printf("vm-figure: %s did not hold the keyboard\n", runtime.c_str());
      return;
    }
    was = totalRuns(bed.runtime->pid());
    auto measured = latencies(bed, {kPassThrough.usage, kChord.usage}, keys / blocks, warmUp);
    runtimeRuns += totalRuns(bed.runtime->pid()) - was;
    runtimeReports += 4LL * (keys / blocks + warmUp);
    append(passing, measured[0]);
    append(chords, measured[1]);
    if (block + 1 < blocks) bed.stopRuntime();
  }

  Spread f = spread(floor.fromWrite), p = spread(passing.fromWrite), c = spread(chords.fromWrite);
  std::printf("vm-figure: latency from the USB report's write to the virtual keyboard's event\n");
  report("  floor: read + write, no lookup", f, floor.fromWrite.size());
  report(("  " + runtime + ": unbound control").c_str(), p, passing.fromWrite.size());
  report(("  " + runtime + ": bound chord (first key)").c_str(), c, chords.fromWrite.size());
  std::printf("vm-figure:   added over the floor: unbound median %+.1f us p99 %+.1f us; chord median %+.1f us p99 %+.1f us\n",
              p.median - f.median, p.p99 - f.p99, c.median - f.median, c.p99 - f.p99);
  std::printf("vm-figure: thread wake-ups per report: floor %.2f, %s %.2f\n",
              static_cast<double>(floorRuns) / static_cast<double>(std::max(1LL, floorReports)), runtime.c_str(),
              static_cast<double>(runtimeRuns) / static_cast<double>(std::max(1LL, runtimeReports)));

  // Idle: live on, nothing pressed, nothing asked of it.
  std::this_thread::sleep_for(1s);
  auto before = runs(bed.runtime->pid());
  std::this_thread::sleep_for(5s);
  auto after = runs(bed.runtime->pid());
  long long total = 0;
  std::string perThread;
  for (const auto& [tid, entry] : after) {
    auto was = before.find(tid);
    long long woke = entry.second - (was == before.end() ? 0 : was->second.second);
    total += woke;
    bool main = tid == std::to_string(bed.runtime->pid());
    // Where it sleeps tells which loop it is (poll, epoll, a futex...).
    std::ifstream wchan("/proc/" + std::to_string(bed.runtime->pid()) + "/task/" + tid + "/wchan");
    std::string sleeps;
    std::getline(wchan, sleeps);
    // poll(2) is system call 7 on x86-64; its third argument is the timeout.
    std::ifstream syscall("/proc/" + std::to_string(bed.runtime->pid()) + "/task/" + tid + "/syscall");
    std::string number, fds, count, timeout;
    if (syscall >> number >> fds >> count >> timeout && number == "7")
      sleeps += ", timeout " + std::to_string(std::stoll(timeout, nullptr, 16)) + " ms";
    if (woke > 0)
      perThread += " " + entry.first + (main ? " (main thread " : " (thread ") + tid + ", sleeping in " + sleeps +
                   "): " + std::to_string(woke);
  }
  std::printf("vm-figure: %s idle wake-ups: %.1f per second (%lld over 5 s, %zu threads)%s%s\n", runtime.c_str(),
              static_cast<double>(total) / 5.0, total, after.size(), perThread.empty() ? "" : ";", perThread.c_str());
}

}  // namespace velto::vm
