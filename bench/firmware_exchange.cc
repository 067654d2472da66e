// The library's own cost per bootloader exchange in readTwice, next to the
// simulated keyboard's cost for the same exchanges, measured in the same run:
// the two bulk transfer calls are wrapped at link time and the time spent
// inside them is the model's; the rest of readTwice is the library's.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "firmware/transport/bootloader.h"
#include "firmware/transport/discovery.h"
#include "firmware/transport/process.h"
#include "sim/bus.h"

namespace {

std::chrono::nanoseconds inModel{0};

}  // namespace

extern "C" {
int __real_libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                int length, int* transferred, unsigned int timeout);

int __wrap_libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                int length, int* transferred, unsigned int timeout) {
  const auto start = std::chrono::steady_clock::now();
  const int result = __real_libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
  inModel += std::chrono::steady_clock::now() - start;
  return result;
}
}

namespace {

using namespace velto::firmware;

void ReadTwicePerExchange(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  velto::sim::KeyboardOptions keyboard;
  keyboard.startInBootloader = true;  // zero delays: the model answers at once
  velto::sim::Bus::create(dir, {keyboard});
  setenv("VELTO_SIM_DIR", dir.c_str(), 1);
  process() = Process{};
  if (libusb_init(&process().bus) != 0) {
    state.SkipWithError("libusb_init failed");
    return;
  }
  connectDfu(findDevice(kBootloaderProduct, std::nullopt, false));

  constexpr double kExchanges = 2 * kFlashSize / kPageSize;
  std::chrono::nanoseconds total{0};
  inModel = {};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readTwice());
    total += std::chrono::steady_clock::now() - start;
  }
  const double runs = static_cast<double>(state.iterations()) * kExchanges;
  state.counters["tool_us_per_exchange"] =
      std::chrono::duration<double, std::micro>(total - inModel).count() / runs;
  state.counters["model_us_per_exchange"] = std::chrono::duration<double, std::micro>(inModel).count() / runs;

  closeDfu();
  libusb_exit(process().bus);
  process() = Process{};
  std::filesystem::remove_all(dir);
}
BENCHMARK(ReadTwicePerExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
