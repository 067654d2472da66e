#pragma once

#include <algorithm>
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
    // NaN and the infinities fail this test. Written without branches, so
    // the audio thread's loop stays a straight run of arithmetic.
    bool finite = magnitude <= std::numeric_limits<double>::max();
    squares += finite ? x * x : 0.0;
    peak = finite && magnitude > peak ? magnitude : peak;
    count += finite ? 1 : 0;
  }

  void merge(const Energy& other) {
    squares += other.squares;
    peak = std::max(peak, other.peak);
    count += other.count;
  }
  double rms() const;
  // 0 to 15: the peak in dB below full scale, 54 dB over 15 steps.
  int level() const;

  bool operator==(const Energy&) const = default;
};

}  // namespace velto::microphone
