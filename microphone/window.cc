#include "microphone/window.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velto::microphone {
namespace {

// Buffers come from the sound server without alignment promises, so samples
// are copied out byte-wise; the compiler turns this into plain loads.
template <typename Sample>
double sampleAt(const unsigned char* bytes, std::uint64_t i, double scale) {
  Sample value;
  std::memcpy(&value, bytes + i * sizeof(Sample), sizeof(Sample));
  return static_cast<double>(value) * scale;
}

// Two samples side by side, in the smallest vector registers every target
// has (SSE2 on x86-64, NEON on arm64).
using Doubles = double __attribute__((vector_size(2 * sizeof(double))));
using Masks = std::int64_t __attribute__((vector_size(2 * sizeof(std::int64_t))));

template <typename Sample>
struct PairOf;
template <>
struct PairOf<float> {
  using type = float __attribute__((vector_size(2 * sizeof(float))));
};
template <>
struct PairOf<double> {
  using type = Doubles;
};
template <>
struct PairOf<std::int16_t> {
  using type = std::int16_t __attribute__((vector_size(2 * sizeof(std::int16_t))));
};
template <>
struct PairOf<std::int32_t> {
  using type = std::int32_t __attribute__((vector_size(2 * sizeof(std::int32_t))));
};

// Energy::add for two samples at once, each lane with its own sums.
struct Lanes {
  Doubles squares{};
  Doubles peak{};
  Masks counted{};

  void add(Doubles x) {
    Masks magnitudeBits = reinterpret_cast<Masks>(x) & std::numeric_limits<std::int64_t>::max();
    // All ones where the sample is finite; NaN and the infinities fail.
    Masks finite = reinterpret_cast<Doubles>(magnitudeBits) <= std::numeric_limits<double>::max();
    x = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(x) & finite);
    Doubles magnitude = reinterpret_cast<Doubles>(magnitudeBits & finite);
    squares += x * x;
    peak = magnitude > peak ? magnitude : peak;
    counted -= finite;
  }

  void foldInto(Energy& energy) const {
    for (int lane = 0; lane < 2; ++lane) {
      energy.squares += squares[lane];
      energy.peak = std::max(energy.peak, peak[lane]);
      energy.count += counted[lane];
    }
  }
};

// Eight samples widened to doubles and scaled, as four pairs.
template <typename Sample>
void widen(const unsigned char* bytes, double scale, Doubles (&pairs)[4]) {
  for (int k = 0; k < 4; ++k) {
    typename PairOf<Sample>::type raw;
    std::memcpy(&raw, bytes + k * sizeof raw, sizeof raw);
    pairs[k] = __builtin_convertvector(raw, Doubles) * scale;
  }
}

// Floats load four at a time and widen in halves, which the compiler turns
// into one widening instruction per pair.
template <>
void widen<float>(const unsigned char* bytes, double, Doubles (&pairs)[4]) {
  using Floats = float __attribute__((vector_size(4 * sizeof(float))));
  for (int k = 0; k < 2; ++k) {
    Floats raw;
    std::memcpy(&raw, bytes + k * sizeof raw, sizeof raw);
    pairs[2 * k] = __builtin_convertvector(__builtin_shufflevector(raw, raw, 0, 1), Doubles);
    pairs[2 * k + 1] = __builtin_convertvector(__builtin_shufflevector(raw, raw, 2, 3), Doubles);
  }
}

// Eight samples per step, over four sets of lanes that each keep their own
// partial sums. One running sum would chain every addition on the one
// before it, so the loop would run at the adder's latency instead of its
// throughput. Count and peak come out exactly as one pass in order gives
// them; squares may differ from the in-order sum in its last bits, the
// rounding of the same additions in another order. Answers how many
// samples it took.
template <typename Sample>
std::uint64_t addInLanes(Energy& energy, const unsigned char* bytes, std::uint64_t samples, double scale) {
  constexpr std::uint64_t kStep = 8;
  Lanes a, b, c, d;
  std::uint64_t i = 0;
  for (; i + kStep <= samples; i += kStep) {
    Doubles pairs[4];
    widen<Sample>(bytes + i * sizeof(Sample), scale, pairs);
    a.add(pairs[0]);
    b.add(pairs[1]);
    c.add(pairs[2]);
    d.add(pairs[3]);
  }
  for (const Lanes* lanes : {&a, &b, &c, &d}) lanes->foldInto(energy);
  return i;
}

// One pass over the samples: the bulk in lanes, the rest one by one. A local
// copy the byte pointer cannot alias, so the sums stay in registers.
template <typename Sample>
void addSamples(Energy& energy, const void* data, std::uint64_t samples, double scale) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  Energy sums = energy;
  std::uint64_t done = addInLanes<Sample>(sums, bytes, samples, scale);
  for (std::uint64_t i = done; i < samples; ++i) sums.add(sampleAt<Sample>(bytes, i, scale));
  energy = sums;
}

template <typename Sample>
void addBuffer(Energy& energy, const platform::AudioBuffer& buffer, std::uint64_t wanted, double scale) {
  std::uint64_t available = buffer.bytes / sizeof(Sample);
  addSamples<Sample>(energy, buffer.data, std::min(wanted, available), scale);
}

}  // namespace

void Window::receive(platform::AudioBufferList buffers, std::uint32_t frames, std::uint32_t format) {
  Energy block;
  for (const platform::AudioBuffer& buffer : buffers) {
    if (buffer.data == nullptr) continue;
    std::uint64_t wanted = std::uint64_t{frames} * buffer.channels;
    switch (format) {
      case platform::sample_format::float32:
        addBuffer<float>(block, buffer, wanted, 1.0);
        break;
      case platform::sample_format::float64:
        addBuffer<double>(block, buffer, wanted, 1.0);
        break;
      case platform::sample_format::int16:
        addBuffer<std::int16_t>(block, buffer, wanted, 1.0 / 32768.0);
        break;
      case platform::sample_format::int32:
        addBuffer<std::int32_t>(block, buffer, wanted, 1.0 / 2147483648.0);
        break;
      default:
        break;
    }
  }
  if (block.count < 1) return;
  if (!lock_.try_lock()) return;  // the main thread is taking: drop this block
  current_.merge(block);
  lock_.unlock();
}

Energy Window::take() {
  std::lock_guard guard(lock_);
  Energy taken = current_;
  current_ = Energy{};
  return taken;
}

Energy Window::pending() {
  std::lock_guard guard(lock_);
  return current_;
}

}  // namespace velto::microphone
