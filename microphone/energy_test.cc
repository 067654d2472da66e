/*
 * Feeds short sample lists through Energy's add and merge and checks the sums, then the rms and
 * the 0 to 15 level derived from them.
 */
#include "microphone/energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velto::microphone {
namespace {

Energy of(const std::vector<double>& samples) {
  Energy e;
  for (double x : samples) e.add(x);
  return e;
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(EnergyTest, CountsOnlyFiniteSamples) {
  struct Case {
    const char* name;
    std::vector<double> samples;
    std::int64_t count;
    double squares;
    double peak;
  } cases[] = {
      {"empty", {}, 0, 0, 0},
      {"silence is counted", {0, 0, 0}, 3, 0, 0},
      {"NaN among silence", {0, nan, 0}, 2, 0, 0},
      {"infinities", {inf, -inf, 0.5}, 1, 0.25, 0.5},
      {"negative peak is its magnitude", {0.25, -0.75}, 2, 0.625, 0.75},
  };
  for (const Case& c : cases) {
    Energy e = of(c.samples);
    EXPECT_EQ(e.count, c.count) << c.name;
    EXPECT_DOUBLE_EQ(e.squares, c.squares) << c.name;
    EXPECT_DOUBLE_EQ(e.peak, c.peak) << c.name;
  }
}

TEST(EnergyTest, MergeAddsSumsAndKeepsTheLargerPeak) {
  Energy a = of({0.5, 0.5});
  a.merge(of({-0.9}));
  // Equality here is exact, field by field: 0.25 + 0.25 + 0.81 gives 1.31, the larger peak is 0.9
  // and the counts add to 3.
  EXPECT_EQ(a, (Energy{0.5 * 0.5 * 2 + 0.81, 0.9, 3}));
  a.merge(Energy{});
  EXPECT_EQ(a.count, 3);
}

TEST(EnergyTest, RmsIsZeroWithoutSamples) {
  EXPECT_EQ(Energy{}.rms(), 0.0);
  // (0.36 + 0.64) / 2 is 0.5; squaring drops the sign.
  EXPECT_DOUBLE_EQ(of({0.6, -0.8}).rms(), std::sqrt(0.5));
}

// The level is (dB + 54) * 15 / 54, rounded: -20 dB gives 34 * 15 / 54 = 9.44, so 9. Level 1
// starts where that value passes 0.5, at -54 + 1.8 = -52.2 dB. The denormal's square underflows to
// zero, so level() returns at its rms test without taking a logarithm.
TEST(EnergyTest, LevelFollowsThePeakInDecibels) {
  auto dB = [](double d) { return std::pow(10.0, d / 20.0); };
  struct Case {
    const char* name;
    std::vector<double> samples;
    int level;
  } cases[] = {
      {"no samples", {}, 0},
      {"digital silence", {0, 0}, 0},
      {"NaN only", {nan}, 0},
      {"full scale", {1.0}, 15},
      {"overshoot of 2.0 is capped", {2.0}, 15},
      {"-3 dBFS (v 14.17)", {dB(-3)}, 14},
      {"-20 dBFS (v 9.44)", {0.1}, 9},
      {"0.01 (v 3.89)", {0.01}, 4},
      {"just above the -52.2 dBFS edge", {dB(-52.1)}, 1},
      {"just below it", {dB(-52.3)}, 0},
      {"0.0001 (v -7.2) is clamped", {0.0001}, 0},
      {"a tiny denormal", {4.9e-324}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(of(c.samples).level(), c.level) << c.name;
}

}  // namespace
}  // namespace velto::microphone
