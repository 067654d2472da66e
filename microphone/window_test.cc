#include "microphone/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace velto::microphone {
namespace {

namespace format = platform::sample_format;

template <typename T>
std::vector<unsigned char> bytesOf(std::vector<T> samples) {
  std::vector<unsigned char> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

Energy receiveOne(const std::vector<unsigned char>& bytes, std::uint32_t channels, std::uint32_t frames,
                  std::uint32_t sampleFormat) {
  Window window;
  platform::AudioBuffer buffer{channels, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
  window.receive(platform::AudioBufferList(&buffer, 1), frames, sampleFormat);
  return window.take();
}

TEST(WindowTest, ConvertsEachSampleFormat) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::uint32_t format;
    std::int64_t count;
    double peak;
    double squares;
  } cases[] = {
      {"float32", bytesOf<float>({0.5f, -0.25f}), format::float32, 2, 0.5, 0.3125},
      {"float64", bytesOf<double>({-0.75, 0.1}), format::float64, 2, 0.75, 0.5625 + 0.1 * 0.1},
      {"int16 -32768 is exactly -1", bytesOf<std::int16_t>({-32768, 16384}), format::int16, 2, 1.0, 1.25},
      {"int16 32767", bytesOf<std::int16_t>({32767}), format::int16, 1, 32767.0 / 32768.0,
       (32767.0 / 32768.0) * (32767.0 / 32768.0)},
      {"int32 -2^31 is exactly -1", bytesOf<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 30}),
       format::int32, 2, 1.0, 1.25},
      {"float32 NaN skipped", bytesOf<float>({std::numeric_limits<float>::quiet_NaN(), 0.0f}), format::float32, 1,
       0, 0},
      {"unknown format 0", bytesOf<float>({0.5f, 0.5f}), format::other, 0, 0, 0},
      {"unknown format 5", bytesOf<float>({0.5f, 0.5f}), 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // More frames than the bytes hold: every buffer here is read to its end.
    Energy e = receiveOne(c.bytes, 1, 1000, c.format);
    EXPECT_EQ(e.count, c.count) << c.name;
    EXPECT_EQ(e.peak, c.peak) << c.name;
    EXPECT_DOUBLE_EQ(e.squares, c.squares) << c.name;
  }
}

// Long buffers go through the eight-at-a-time path and its tail. Whatever
// lane a value falls in, the result is the in-order Energy::add's: count and
// peak exactly, squares up to the rounding of another summation order.
TEST(WindowTest, LongBuffersSumAsOnePassInOrder) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  auto signal = [](std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.9 * std::sin(0.37 * static_cast<double>(i)) * (i % 3 ? 1 : -1);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<double> values;
    std::vector<std::pair<std::size_t, double>> replaced;
  } cases[] = {
      {"7 samples: tail only", signal(7), {{3, nan}}},
      {"8 samples: one step", signal(8), {{0, nan}, {7, -inf}}},
      {"9 samples", signal(9), {{8, inf}}},
      {"480 samples, a non-finite value in every lane", signal(480),
       {{0, nan}, {9, inf}, {18, -inf}, {27, nan}, {36, nan}, {45, inf}, {54, -nan}, {63, nan}}},
      {"peak in the tail", signal(483), {{482, -0.99}}},
      {"peak in the last lane", signal(480), {{471, 0.995}}},
  };
  for (const Case& c : cases) {
    std::vector<double> values = c.values;
    for (auto [at, value] : c.replaced) values[at] = value;
    auto check = [&](const std::vector<unsigned char>& bytes, std::uint32_t sampleFormat, double scale,
                     const char* format) {
      Energy expected;
      for (std::size_t i = 0; i < values.size(); ++i) {
        double x = values[i];
        if (sampleFormat == format::int16) x = static_cast<std::int16_t>(std::isfinite(x) ? x * 32767 : 0);
        if (sampleFormat == format::int32) x = static_cast<std::int32_t>(std::isfinite(x) ? x * 2147483647 : 0);
        if (sampleFormat == format::float32) x = static_cast<float>(x);
        expected.add(x * scale);
      }
      Energy e = receiveOne(bytes, 1, static_cast<std::uint32_t>(values.size()), sampleFormat);
      EXPECT_EQ(e.count, expected.count) << c.name << ", " << format;
      EXPECT_EQ(e.peak, expected.peak) << c.name << ", " << format;
      EXPECT_NEAR(e.squares, expected.squares, 1e-12 * expected.squares) << c.name << ", " << format;
    };
    std::vector<float> floats(values.begin(), values.end());
    check(bytesOf(floats), format::float32, 1.0, "float32");
    check(bytesOf(values), format::float64, 1.0, "float64");
    std::vector<std::int16_t> shorts;
    std::vector<std::int32_t> ints;
    for (double x : values) {
      shorts.push_back(static_cast<std::int16_t>(std::isfinite(x) ? x * 32767 : 0));
      ints.push_back(static_cast<std::int32_t>(std::isfinite(x) ? x * 2147483647 : 0));
    }
    check(bytesOf(shorts), format::int16, 1.0 / 32768.0, "int16");
    check(bytesOf(ints), format::int32, 1.0 / 2147483648.0, "int32");
  }
}

TEST(WindowTest, ReadsABufferOnlyAsFarAsItsBytesGo) {
  // Two channels and 480 frames declared, bytes for 480 samples only.
  std::vector<unsigned char> bytes = bytesOf<float>(std::vector<float>(480, 0.5f));
  ASSERT_EQ(bytes.size(), 1920u);
  EXPECT_EQ(receiveOne(bytes, 2, 480, format::float32).count, 480);
  // And fewer frames than bytes reads frames × channels.
  EXPECT_EQ(receiveOne(bytes, 2, 100, format::float32).count, 200);
  // A trailing partial sample is not read.
  bytes.resize(1922);
  EXPECT_EQ(receiveOne(bytes, 1, 481, format::float32).count, 480);
}

TEST(WindowTest, SumsEveryBufferAndSkipsNullOnes) {
  auto left = bytesOf<float>({0.5f, 0.5f});
  platform::AudioBuffer buffers[] = {
      {1, 8, left.data()},
      {1, 8, nullptr},
      {1, 8, left.data()},
  };
  Window window;
  window.receive(buffers, 2, format::float32);
  Energy e = window.take();
  EXPECT_EQ(e.count, 4);
  EXPECT_DOUBLE_EQ(e.squares, 1.0);
}

TEST(WindowTest, TakeEmptiesTheWindow) {
  Window window;
  EXPECT_EQ(window.take(), Energy{});
  EXPECT_EQ(window.take().level(), 0);
  auto bytes = bytesOf<float>({1.0f, 0.0f});
  platform::AudioBuffer buffer{1, 8, bytes.data()};
  window.receive(platform::AudioBufferList(&buffer, 1), 2, format::float32);
  window.receive(platform::AudioBufferList(&buffer, 1), 2, format::float32);
  EXPECT_EQ(window.pending().count, 4);
  EXPECT_EQ(window.take(), (Energy{2.0, 1.0, 4}));
  EXPECT_EQ(window.take(), Energy{});
  EXPECT_EQ(window.pending(), Energy{});
}

}  // namespace
}  // namespace velto::microphone
