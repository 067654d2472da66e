#include "platform/linux/window_fit.h"

#include <gtest/gtest.h>

namespace velto::platform {
namespace {

TEST(WindowFit, TheWindowNeverOpensLargerThanTheRoomNorItsMinimumAboveIt) {
  // The app's sizes: 940 x 730 wished, 520 x 240 at least, under a menu bar
  // and a title bar of 70 in all.
  const Extent wished{940, 730}, least{520, 240}, chrome{0, 70};
  struct Case {
    const char* screen;
    Extent workArea;
    Extent minimum;
    Extent size;
  };
  const Case cases[] = {
      {"1920 x 1080", {1920, 1053}, {520, 240}, {940, 730}},
      {"1280 x 800 under a top bar", {1280, 773}, {520, 240}, {940, 703}},
      {"1366 x 768 under a bottom panel", {1366, 728}, {520, 240}, {940, 658}},
      {"1280 x 720 at scale 2", {640, 333}, {520, 240}, {640, 263}},
      {"smaller than any minimum", {400, 300}, {400, 230}, {400, 230}},
      {"no room at all", {0, 0}, {1, 1}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    Extent room = roomFor(c.workArea, chrome);
    EXPECT_EQ(fittedMinimum(least, room), c.minimum);
    EXPECT_EQ(fittedSize(wished, least, room), c.size);
  }
  // A remembered size smaller than the minimum grows to it.
  EXPECT_EQ(fittedSize({300, 100}, least, roomFor({1920, 1053}, chrome)), (Extent{520, 240}));
}

}  // namespace
}  // namespace velto::platform
