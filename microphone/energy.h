#pragma once

#include <cstdint>
#include <limits>

namespace velto::microphone {

// Running sums over full-scale normalised samples (1.0 is digital full
// scale). Non-finite values are never counted.
struct Energy {
  double squares = 0;
  double peak = 0;
  std::int64_t count = 0;

  void add(double x) {
    double magnitude = x < 0 ? -x : x;
    // NaN and the infinities fail this test.
    if (!(magnitude <= std::numeric_limits<double>::max())) return;
    squares += x * x;
    peak = magnitude > peak ? magnitude : peak;
    count += 1;
  }

  void merge(const Energy& other);
  double rms() const;
  // 0 to 15: the peak in dB below full scale, 54 dB over 15 steps.
  int level() const;

  bool operator==(const Energy&) const = default;
};

}  // namespace velto::microphone
