#include "microphone/sample_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace velto::microphone {
namespace {

namespace format = platform::sample_format;

// Every path against Energy::add in order, on buffers long and short, with
// NaN and infinities in every lane and in the tail: count and peak exactly,
// squares up to the rounding of another summation order.
class SampleSumsTest : public ::testing::TestWithParam<SumPath> {
 protected:
  void SetUp() override {
    if (!canRun(GetParam())) GTEST_SKIP() << "this processor cannot run the path";
  }
};

std::vector<double> signal(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.9 * std::sin(0.37 * static_cast<double>(i)) * (i % 3 ? 1 : -1);
  return v;
}

// The samples of one format as bytes, and the values Energy::add gets for them.
struct Encoded {
  std::vector<unsigned char> bytes;
  std::vector<double> values;
};

template <typename Sample>
Encoded encode(const std::vector<double>& values, double full, double scale) {
  Encoded e;
  for (double x : values) {
    Sample sample =
        full == 0 ? static_cast<Sample>(x) : static_cast<Sample>(std::isfinite(x) ? std::clamp(x, -1.0, 1.0) * full : 0);
    const auto* raw = reinterpret_cast<const unsigned char*>(&sample);
    e.bytes.insert(e.bytes.end(), raw, raw + sizeof sample);
    e.values.push_back(static_cast<double>(sample) * scale);
  }
  return e;
}

TEST_P(SampleSumsTest, SumsAsOnePassInOrder) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<double> values;
    std::vector<std::pair<std::size_t, double>> replaced;
  };
  std::vector<Case> cases = {
      {"480 samples, a non-finite value in every lane", signal(480),
       {{0, nan}, {9, inf}, {18, -inf}, {27, nan}, {36, nan}, {45, inf}, {54, -nan}, {63, nan}}},
      {"a NaN in the tail", signal(483), {{481, nan}}},
      {"peak in the tail", signal(483), {{482, -0.99}}},
      {"peak in the last lane", signal(480), {{471, 0.995}}},
      {"a huge float64, whose square is infinite", signal(64), {{5, 1e200}}},
      {"silence", std::vector<double>(100, 0.0), {}},
  };
  // Every length up to two steps of the widest path (32 floats or 16
  // doubles a step), so each lane and each tail length is met.
  for (std::size_t n = 0; n <= 70; ++n) cases.push_back({std::to_string(n) + " samples", signal(n), {}});
  for (const Case& c : cases) {
    std::vector<double> values = c.values;
    for (auto [at, value] : c.replaced) values[at] = value;
    struct Form {
      const char* name;
      std::uint32_t format;
      Encoded encoded;
    } forms[] = {
        {"float32", format::float32, encode<float>(values, 0, 1.0)},
        {"float64", format::float64, encode<double>(values, 0, 1.0)},
        {"int16", format::int16, encode<std::int16_t>(values, 32767, 1.0 / 32768.0)},
        {"int32", format::int32, encode<std::int32_t>(values, 2147483647, 1.0 / 2147483648.0)},
    };
    for (const Form& f : forms) {
      Energy expected;
      for (double x : f.encoded.values) expected.add(x);
      Energy e;
      addSamples(GetParam(), e, f.encoded.bytes.data(), values.size(), f.format);
      EXPECT_EQ(e.count, expected.count) << c.name << ", " << f.name;
      EXPECT_EQ(e.peak, expected.peak) << c.name << ", " << f.name;
      if (std::isfinite(expected.squares)) {
        EXPECT_NEAR(e.squares, expected.squares, 1e-12 * expected.squares) << c.name << ", " << f.name;
      } else {
        EXPECT_EQ(e.squares, expected.squares) << c.name << ", " << f.name;
      }
    }
  }
}

// What the window adds to: the sums go on from what is already there.
TEST_P(SampleSumsTest, AddsToWhatIsThere) {
  std::vector<float> samples(100, 0.25f);
  Energy e{1.0, 0.5, 3};
  addSamples(GetParam(), e, samples.data(), samples.size(), format::float32);
  EXPECT_EQ(e.count, 103);
  EXPECT_EQ(e.peak, 0.5);
  EXPECT_DOUBLE_EQ(e.squares, 1.0 + 100 * 0.0625);
  addSamples(GetParam(), e, samples.data(), samples.size(), format::other);
  EXPECT_EQ(e.count, 103) << "an unknown format adds nothing";
}

INSTANTIATE_TEST_SUITE_P(Paths, SampleSumsTest, ::testing::Values(SumPath::portable, SumPath::avx2),
                         [](const auto& info) { return info.param == SumPath::portable ? "portable" : "avx2"; });

TEST(SampleSumsPathTest, TheFastestPathIsOneThisProcessorRuns) {
  EXPECT_TRUE(canRun(fastestPath()));
  EXPECT_TRUE(canRun(SumPath::portable));
}

}  // namespace
}  // namespace velto::microphone
