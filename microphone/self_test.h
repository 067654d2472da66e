#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "microphone/window.h"

namespace velto::microphone {

// The self-test signal: 480 float samples, amplitude × sin(i·π/24), ten whole
// periods, computed in single precision exactly as the meter's callers would.
inline std::array<float, 480> selfTestSignal(float amplitude) {
  std::array<float, 480> samples{};
  for (int i = 0; i < 480; ++i) {
    float phase = static_cast<float>(i) * 3.1415925f / 24.0f;
    samples[i] = std::sin(phase) * amplitude;
  }
  return samples;
}

// Runs the synthetic signals through a window's receive and take, and checks
// the levels the arithmetic must give. Any window type with receive, take and
// pending will do, so a broken one can be shown to fail.
template <typename AnyWindow>
bool selfTestWith(AnyWindow& window) {
  auto power = [&](float amplitude) {
    auto samples = selfTestSignal(amplitude);
    platform::AudioBuffer buffer{1, sizeof samples, samples.data()};
    window.receive(platform::AudioBufferList(&buffer, 1), 480, platform::sample_format::float32);
    return window.take();
  };
  Energy silence = power(0.0f);
  if (silence.level() != 0 || silence.count != 480) return false;
  Energy full = power(1.0f);
  if (full.level() != 15 || !(std::fabs(full.rms() - 0.7071067811865476) < 0.0001)) return false;
  if (power(0.01f).level() != 4) return false;
  if (power(0.0001f).level() != 0) return false;
  return window.pending().count == 0;
}

inline bool selfTest() {
  Window window;
  return selfTestWith(window);
}

}  // namespace velto::microphone
