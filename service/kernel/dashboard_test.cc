// The display kernel compiled for the host, under the sanitizers in the
// sanitizer build: what each record changes, and where on the frame.
#include "service/kernel/dashboard.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int width = 428, height = 142;

// Writes `text` into the kernel's input as the page would (cut at the
// capacity) and answers the length to pass; `claimed` overrides it.
int put(const std::string& text) {
  auto length = std::min<int>(text.size(), velto_input_capacity());
  std::memcpy(velto_input(), text.data(), length);
  return length;
}

void sample(const std::string& record, int claimed = -1) {
  int length = put(record);
  velto_sample(claimed >= 0 ? claimed : length, 0);
}

std::vector<unsigned char> paintedFrame() {
  velto_paint(0, 1);
  return std::vector<unsigned char>(velto_frame(), velto_frame() + width * height * 4);
}

struct Box {
  int x, y, w, h;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Fails for every pixel that changed outside `allowed`; answers whether any
// pixel inside changed.
bool changedOnlyWithin(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                       const std::vector<Box>& allowed) {
  bool inside = false;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int at = (y * width + x) * 4;
      if (std::equal(&before[at], &before[at + 4], &after[at])) continue;
      bool allowedHere = std::any_of(allowed.begin(), allowed.end(), [&](const Box& b) { return b.contains(x, y); });
      EXPECT_TRUE(allowedHere) << "pixel " << x << "," << y << " changed";
      inside = inside || allowedHere;
    }
  return inside;
}

const Box stepRegion{0, 28, 270, 110}, dateRegion{270, 0, 158, 72};

class Dashboard : public testing::Test {
 protected:
  void SetUp() override {
    velto_layout(put("ChatGPT"));
    sample("@T202612022146593A");
    sample("@SFFFF74CK1");
    sample("@D1KR0101");
  }
};

TEST_F(Dashboard, EveryPixelIsOpaque) {
  auto frame = paintedFrame();
  for (int at = 3; at < width * height * 4; at += 4) ASSERT_EQ(frame[at], 255) << at / 4;
}

TEST_F(Dashboard, RecordsOutOfRangeOrMalformedChangeNothing) {
  const std::string cases[] = {
      "", "@", "@T", "T202612022146593A",
      "@T202613022146593A",   // month 13
      "@T202612322146593A",   // 32 December
      "@T202702292146593A",   // 29 February of a common year
      "@T202612022446593A",   // hour 24
      "@T202612022160593A",   // minute 60
      "@T202612022146603A",   // second 60
      "@T202612022146590A",   // weekday 0
      "@T202612022146598A",   // weekday 8
      "@T202612022146593Z",   // unknown clock source
      "@T202612022146593AX",  // one character too many
      "@T2026-2022146593A",   // a sign inside a number
      "@SFFFG74CK1", "@SFFFF74CQ1", "@SFFFF74CK2", "@SFFFF74CK", "@SFFFF74CK10",
      "@D0KR0101", "@D1QR0101", "@D1KY0101", "@D1KR01A1", "@D1KR010",
      "@X1234", std::string(64, '\xff'), std::string("@S\0FFF74CK1", 11),
  };
  for (const auto& record : cases) {
    auto before = paintedFrame();
    sample(record);
    EXPECT_EQ(paintedFrame(), before) << record;
  }
}

TEST_F(Dashboard, LengthsAreCutToTheInput) {
  auto before = paintedFrame();
  put(std::string(64, '@'));
  velto_sample(-5, 0);
  velto_sample(1 << 30, 0);
  velto_layout(-1);
  EXPECT_NE(paintedFrame(), before);  // an empty layout name, drawn
  velto_layout(1 << 30);              // 64 characters, 16 kept
  paintedFrame();
}

TEST_F(Dashboard, TheDateShowsOnlyInItsRegion) {
  auto before = paintedFrame();
  sample("@T202612032146594A");
  EXPECT_TRUE(changedOnlyWithin(before, paintedFrame(), {dateRegion}));
}

TEST_F(Dashboard, LeapDaysAreDates) {
  auto before = paintedFrame();
  sample("@T202802291200002M");
  EXPECT_TRUE(changedOnlyWithin(before, paintedFrame(), {dateRegion}));
}

TEST_F(Dashboard, TheStepShowsOnlyInItsRegion) {
  auto before = paintedFrame();
  sample("@D1KX0102");
  EXPECT_TRUE(changedOnlyWithin(before, paintedFrame(), {stepRegion}));
}

TEST_F(Dashboard, TheStatusWordLeavesTheDateAlone) {
  auto before = paintedFrame();
  sample("@S00017F3S0");
  EXPECT_TRUE(changedOnlyWithin(before, paintedFrame(), {{0, 0, 270, 142}, {270, 72, 158, 70}}));
}

TEST_F(Dashboard, APaintWithoutForceDrawsOnlyAfterAChangeOrAnAnimationStep) {
  velto_paint(1000, 1);
  EXPECT_EQ(velto_paint(1000, 0), 0);
  EXPECT_EQ(velto_paint(1249, 0), 0);
  EXPECT_EQ(velto_paint(1250, 0), 1);  // the next quarter second
  sample("@SFFFF74CK1");
  EXPECT_EQ(velto_paint(1250, 0), 1);
  sample("@T202613022146593A");  // refused: nothing to draw
  EXPECT_EQ(velto_paint(1250, 0), 0);
  EXPECT_EQ(velto_paint(1250, 1), 1);
}

}  // namespace
