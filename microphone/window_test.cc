/*
 * Checks the window through its public calls: samples are packed into raw bytes, described by an
 * AudioBuffer, handed to receive and read back with take or pending. The cases cover format
 * conversion, the limits on how far a buffer is read, null buffers and emptying. Everything runs
 * on one thread, so the lock is free at each receive and no block is dropped.
 */
#include "microphone/window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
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

// Uses a new Window per call, so nothing carries over between cases. The buffer only points into
// `bytes`, which stays alive until receive has returned.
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
    // Sum of the squared samples after scaling to full scale: int16 -32768 and 16384 become -1 and
    // 0.5, giving 1 + 0.25 = 1.25.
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
    // Squares such as 0.1 * 0.1 are rounded, so this comparison allows a few units in the last
    // place, while the peak must match exactly.
    EXPECT_DOUBLE_EQ(e.squares, c.squares) << c.name;
  }
}

TEST(WindowTest, ReadsABufferOnlyAsFarAsItsBytesGo) {
  // Two channels and 480 frames declared, bytes for 480 samples only.
  std::vector<unsigned char> bytes = bytesOf<float>(std::vector<float>(480, 0.5f));
  ASSERT_EQ(bytes.size(), 1920u);
  // 480 frames of 2 channels ask for 960 samples, but 1920 / 4 caps the read at 480.
  EXPECT_EQ(receiveOne(bytes, 2, 480, format::float32).count, 480);
  // And fewer frames than bytes reads frames × channels.
  EXPECT_EQ(receiveOne(bytes, 2, 100, format::float32).count, 200);
  // A trailing partial sample is not read.
  bytes.resize(1922);
  // 1922 / 4 is 480 with 2 bytes left over, so the 481st sample asked for is not counted.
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
  // The null entry is passed over without ending the loop: 2 + 2 samples count, and 4 × 0.25 makes
  // 1.0.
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
  // Reading with pending must not consume anything, as the take that follows still expects all 4
  // samples.
  EXPECT_EQ(window.pending().count, 4);
  // Each block holds 1.0 and 0.0; two of them double the squares and the count, while the peak
  // stays 1.0.
  EXPECT_EQ(window.take(), (Energy{2.0, 1.0, 4}));
  EXPECT_EQ(window.take(), Energy{});
  EXPECT_EQ(window.pending(), Energy{});
}

}  // namespace
}  // namespace velto::microphone
