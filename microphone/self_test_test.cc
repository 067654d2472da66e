#include "microphone/self_test.h"

#include <gtest/gtest.h>

namespace velto::microphone {
namespace {

TEST(SelfTestTest, SignalIsTenWholePeriods) {
  auto one = selfTestSignal(1.0f);
  EXPECT_EQ(one[0], 0.0f);
  EXPECT_EQ(one[12], 1.0f);
  EXPECT_EQ(one[36], -1.0f);
  EXPECT_EQ(selfTestSignal(0.5f)[12], 0.5f);
}

TEST(SelfTestTest, PassesOnTheRealWindow) { EXPECT_TRUE(selfTest()); }

// A window that drops blocks holding only zeros, i.e. does not count silence.
struct IgnoresSilence {
  void receive(platform::AudioBufferList buffers, std::uint32_t frames, std::uint32_t format) {
    Window probe;
    probe.receive(buffers, frames, format);
    if (probe.take().squares > 0) window.receive(buffers, frames, format);
  }
  Energy take() { return window.take(); }
  Energy pending() { return window.pending(); }
  Window window;
};

// A window whose take hands out the sums but keeps them.
struct KeepsAfterTake {
  void receive(platform::AudioBufferList buffers, std::uint32_t frames, std::uint32_t format) {
    window.receive(buffers, frames, format);
  }
  Energy take() { return window.pending(); }
  Energy pending() { return window.pending(); }
  Window window;
};

// A window that scales every sample by 100, as a wrong integer divisor would.
struct WrongScale {
  void receive(platform::AudioBufferList buffers, std::uint32_t frames, std::uint32_t format) {
    window.receive(buffers, frames, format);
  }
  Energy take() {
    Energy e = window.take();
    e.peak *= 100;
    e.squares *= 100 * 100;
    return e;
  }
  Energy pending() { return window.pending(); }
  Window window;
};

TEST(SelfTestTest, FailsOnBrokenWindows) {
  IgnoresSilence ignoresSilence;
  EXPECT_FALSE(selfTestWith(ignoresSilence));
  KeepsAfterTake keepsAfterTake;
  EXPECT_FALSE(selfTestWith(keepsAfterTake));
  WrongScale wrongScale;
  EXPECT_FALSE(selfTestWith(wrongScale));
}

}  // namespace
}  // namespace velto::microphone
