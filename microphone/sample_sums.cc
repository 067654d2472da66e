#include "microphone/sample_sums.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/audio.h"

namespace velto::microphone {
namespace {

// The portable path: 16-byte registers, which every target has (SSE2 on
// x86-64, NEON on arm64).
namespace portable {
constexpr int kBytes = 16;
#include "microphone/sample_sums_lanes.inc"
inline void widenFloats(const unsigned char*, const Floats& x, Doubles& low, Doubles& high) { widen(x, low, high); }
}  // namespace portable

#if defined(__x86_64__)
// The AVX2 path: 32-byte registers and fused multiply-adds. Each half of
// the floats widens as it loads, one instruction with no shuffle between
// the halves of a register. GCC's generic conversion does not find that
// instruction, so it is named there; clang finds it, and has no such name.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
constexpr int kBytes = 32;
#include "microphone/sample_sums_lanes.inc"
inline void widenFloats(const unsigned char* bytes, const Floats&, Doubles& low, Doubles& high) {
  HalfFloats lowFloats, highFloats;
  std::memcpy(&lowFloats, bytes, sizeof lowFloats);
  std::memcpy(&highFloats, bytes + sizeof lowFloats, sizeof highFloats);
#if defined(__clang__)
  low = __builtin_convertvector(lowFloats, Doubles);
  high = __builtin_convertvector(highFloats, Doubles);
#else
  low = __builtin_ia32_cvtps2pd256(lowFloats);
  high = __builtin_ia32_cvtps2pd256(highFloats);
#endif
}
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

template <typename Sample>
double sampleAt(const unsigned char* bytes, std::uint64_t i, double scale) {
  Sample value;
  std::memcpy(&value, bytes + i * sizeof(Sample), sizeof(Sample));
  return static_cast<double>(value) * scale;
}

template <typename Sample>
void addInOrder(Energy& energy, const unsigned char* bytes, std::uint64_t from, std::uint64_t to, double scale) {
  for (std::uint64_t i = from; i < to; ++i) energy.add(sampleAt<Sample>(bytes, i, scale));
}

// The bulk through the path's lanes, then the rest one by one. A sum of
// squares that is not finite means a NaN or an infinity among the bulk,
// which then goes through Energy::add after all. A local copy the byte
// pointer cannot alias, so the sums stay in registers.
template <typename Sample>
void addAll(SumPath path, Energy& energy, const void* data, std::uint64_t samples, double scale) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  Energy bulk;
  std::uint64_t done = 0;
#if defined(__x86_64__)
  if (path == SumPath::avx2) done = avx2::addBulk<Sample>(bulk, bytes, samples);
#endif
  if (path == SumPath::portable) done = portable::addBulk<Sample>(bulk, bytes, samples);
  bulk.count = static_cast<std::int64_t>(done);
  Energy sums = energy;
  if (std::isfinite(bulk.squares)) {
    sums.merge(bulk);
  } else {
    addInOrder<Sample>(sums, bytes, 0, done, scale);
  }
  addInOrder<Sample>(sums, bytes, done, samples, scale);
  energy = sums;
}

}  // namespace

bool canRun(SumPath path) {
  switch (path) {
    case SumPath::portable:
      return true;
    case SumPath::avx2:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
      return false;
#endif
  }
  return false;
}

SumPath fastestPath() {
  static const SumPath fastest = canRun(SumPath::avx2) ? SumPath::avx2 : SumPath::portable;
  return fastest;
}

void addSamples(SumPath path, Energy& energy, const void* data, std::uint64_t samples, std::uint32_t format) {
  switch (format) {
    case platform::sample_format::float32:
      return addAll<float>(path, energy, data, samples, 1.0);
    case platform::sample_format::float64:
      return addAll<double>(path, energy, data, samples, 1.0);
    case platform::sample_format::int16:
      return addAll<std::int16_t>(path, energy, data, samples, 1.0 / 32768.0);
    case platform::sample_format::int32:
      return addAll<std::int32_t>(path, energy, data, samples, 1.0 / 2147483648.0);
    default:
      return;
  }
}

}  // namespace velto::microphone
