// Window::receive on 480-frame float32 blocks, through the path this
// processor runs and through the portable one, against the floor of a plain
// read-only pass over the same samples in the same run (the bits of every
// sample or-ed together: nothing is cheaper that still reads each one).
// Reports samples per second for each and their ratios to the floor.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "microphone/sample_sums.h"
#include "microphone/window.h"

namespace {

using velto::microphone::SumPath;

constexpr int kFrames = 480;
constexpr int kBlocks = 64;  // 123 KiB of samples: stays in cache, as a live stream's block does

const std::vector<float>& samples() {
  static const std::vector<float> data = [] {
    std::vector<float> v(kFrames * kBlocks);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0576f);
    return v;
  }();
  return data;
}

void WindowReceive(benchmark::State& state) {
  const std::vector<float>& data = samples();
  velto::microphone::Window window;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      velto::platform::AudioBuffer buffer{1, kFrames * sizeof(float), data.data() + b * kFrames};
      window.receive(velto::platform::AudioBufferList(&buffer, 1), kFrames, velto::platform::sample_format::float32);
    }
    benchmark::DoNotOptimize(window.take());
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kBlocks);
}
BENCHMARK(WindowReceive);

// One path's loop alone, block by block, without the window around it.
void Sums(benchmark::State& state, SumPath path) {
  const std::vector<float>& data = samples();
  for (auto _ : state) {
    velto::microphone::Energy sums;
    for (int b = 0; b < kBlocks; ++b)
      velto::microphone::addSamples(path, sums, data.data() + b * kFrames, kFrames,
                                    velto::platform::sample_format::float32);
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kBlocks);
}
BENCHMARK_CAPTURE(Sums, portable, SumPath::portable);

// Block by block like the window, with the block length known to the
// compiler so that it vectorises the loop whole at the project's flags.
void ReadOnlyPass(benchmark::State& state) {
  const std::vector<float>& data = samples();
  for (auto _ : state) {
    std::uint32_t seen = 0;
    for (int b = 0; b < kBlocks; ++b) {
      const float* block = data.data() + b * kFrames;
      for (int i = 0; i < kFrames; ++i) seen |= std::bit_cast<std::uint32_t>(block[i]);
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kBlocks);
}
BENCHMARK(ReadOnlyPass);

// Keeps each benchmark's median rate over its repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto found = run.counters.find("items_per_second");
      if (found != run.counters.end() && run.aggregate_name == "median") rates[run.run_name.function_name] = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

// On a machine that others share, one run of each can meet a busy moment:
// by default every benchmark runs nine times, interleaved with the others,
// and the ratios are of medians.
int main(int argc, char** argv) {
  if (velto::microphone::canRun(SumPath::avx2)) benchmark::RegisterBenchmark("Sums/avx2", Sums, SumPath::avx2);
  std::vector<char*> arguments(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleaved = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (argc == 1) arguments.insert(arguments.end(), {repetitions.data(), interleaved.data(), aggregates.data()});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double floor = reporter.rates["ReadOnlyPass"];
  if (floor <= 0) return 0;
  std::printf("read-only floor: %.3g samples/s\n", floor);
  auto report = [&](const char* name, const std::string& run, const char* goal) {
    double rate = reporter.rates[run];
    if (rate > 0) std::printf("%s: %.3g samples/s, %.3f of the floor%s\n", name, rate, rate / floor, goal);
  };
  report(velto::microphone::fastestPath() == SumPath::avx2 ? "Window::receive (AVX2 path)" : "Window::receive (portable path)",
         "WindowReceive", " (goal >= 0.5)");
  report("AVX2 loop alone", "Sums/avx2", "");
  report("portable loop alone", "Sums/portable", "");
  return 0;
}
