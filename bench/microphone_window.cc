// Window::receive on 480-frame float32 blocks, against a plain sum of squares
// over the same samples in the same run. Reports samples per second for
// both and their ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "microphone/window.h"

namespace {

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

void PlainSumOfSquares(benchmark::State& state) {
  const std::vector<float>& data = samples();
  for (auto _ : state) {
    double sum = 0;
    for (float x : data) sum += static_cast<double>(x) * x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kBlocks);
}
BENCHMARK(PlainSumOfSquares);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates[run.benchmark_name()] = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double window = reporter.rates["WindowReceive"];
  double plain = reporter.rates["PlainSumOfSquares"];
  if (window > 0 && plain > 0) {
    std::printf("Window::receive: %.3g samples/s on one core (goal >= 1e9)\n", window);
    std::printf("ratio to a plain sum of squares: %.2f (goal >= 0.5)\n", window / plain);
  }
  return 0;
}
