// Classifying a whole-flash image: every call hashes the fingerprint region
// again (nothing is cached), so this is what each classification costs.
#include <benchmark/benchmark.h>

#include "firmware/transport/image.h"
#include "sim/buildset.h"

namespace {

using velto::firmware::approvedSource;
using velto::firmware::currentOfficeRevision;
using velto::firmware::originalRevision;

// Revision 35 is the longest path through originalRevision: two fingerprint
// mismatches, then the fingerprint and program digests of 35.
void ClassifyOriginalRevision(benchmark::State& state) {
  const auto image = velto::sim::revisionImage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(originalRevision(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.size());
}
BENCHMARK(ClassifyOriginalRevision)->Arg(33)->Arg(35)->Arg(36)->Unit(benchmark::kMicrosecond);

void ClassifyCurrentOfficeRevision(benchmark::State& state) {
  const auto image = velto::sim::revisionImage(36);
  for (auto _ : state) benchmark::DoNotOptimize(currentOfficeRevision(image));
}
BENCHMARK(ClassifyCurrentOfficeRevision)->Unit(benchmark::kMicrosecond);

void ClassifyApprovedSource(benchmark::State& state) {
  const auto image = velto::sim::factoryImage();
  for (auto _ : state) benchmark::DoNotOptimize(approvedSource(image));
}
BENCHMARK(ClassifyApprovedSource)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
