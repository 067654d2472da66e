#include "microphone/energy.h"

#include <algorithm>
#include <cmath>

namespace velto::microphone {

double Energy::rms() const {
  if (count < 1) return 0;
  return std::sqrt(squares / static_cast<double>(count));
}

int Energy::level() const {
  double r = rms();
  // Written as negated comparisons so a NaN also answers 0.
  if (count < 1 || !(r > 0) || !(peak > 0)) return 0;
  double p = std::min(peak, 1.0);
  double v = (20.0 * std::log10(p) + 54.0) * 15.0 / 54.0;
  // nearbyint rounds in the current mode, which is ties-to-even.
  double rounded = std::nearbyint(v);
  return static_cast<int>(std::clamp(rounded, 0.0, 15.0));
}

}  // namespace velto::microphone
