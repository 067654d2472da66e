// What a press does: a bound control holds its chord until it is released,
// everything else passes through unchanged, and events that are no key
// change nothing.
#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/runtime.h"
#include "live/testing/live_bed.h"

namespace velto::live {
namespace {

using namespace keys::code;
using testing::down, testing::up, testing::syn, testing::Log;

// Factory keymap codes of the catalog's controls.
constexpr std::uint16_t k1 = key_q, k2 = key_w, k5 = key_leftctrl, knobRight = key_volumeup;

using testing::bound;

struct RuntimeKeys : testing::BoundBed {};

TEST_F(RuntimeKeys, BoundControlHoldsItsChordUntilReleased) {
  bed.source.press(1, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), down(key_leftshift), syn, down(key_k), syn}));
  // Held: the source's repeats are not sent on, the virtual device repeats.
  bed.source.repeat(1, k1);
  bed.source.repeat(1, k1);
  EXPECT_EQ(bed.outputs.take(), Log{});
  EXPECT_EQ(bed.state()->lastControl, "k1");
  EXPECT_EQ(bed.state()->presses, 1u);
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftshift), up(key_leftctrl), syn}));
}

TEST_F(RuntimeKeys, UnownedCodesAndUnboundControlsPassThroughUnchanged) {
  struct Case {
    std::uint16_t code;
    const char* lastControl;
  } cases[] = {
      {key_k, ""},          // no control sends it
      {key_enter, ""},
      {k2, "k2"},           // a control with nothing bound
      {key_previoussong, "lever_left"},
  };
  for (const Case& c : cases) {
    bed.source.press(1, c.code);
    bed.source.repeat(1, c.code);
    bed.source.release(1, c.code);
    EXPECT_EQ(bed.outputs.take(), (Log{down(c.code), syn, up(c.code), syn})) << c.code;
    EXPECT_EQ(bed.state()->lastControl, c.lastControl) << c.code;
  }
}

// What the dashboard lights: the controls down now, bound or not, each
// change published as it happens; a key no control sends is never one.
TEST_F(RuntimeKeys, HeldControlsArePublishedAsTheyGoDownAndUp) {
  using Held = std::vector<std::string>;
  bed.source.press(1, k2);
  EXPECT_EQ(bed.state()->heldControls, Held{"k2"});
  bed.source.press(1, k1);
  bed.source.press(1, key_k);
  EXPECT_EQ(bed.state()->heldControls, (Held{"k1", "k2"}));
  bed.source.release(1, k2);
  EXPECT_EQ(bed.state()->heldControls, Held{"k1"});
  bed.source.release(1, k1);
  EXPECT_EQ(bed.state()->heldControls, Held{});
  bed.source.release(1, key_k);
}

TEST_F(RuntimeKeys, EventsThatAreNoKeyChangeNothing) {
  struct Case {
    std::uint32_t node;
    std::uint16_t code;
    std::int32_t value;
  } cases[] = {
      {1, 0x300, 1}, {1, 0xFFFF, 1}, {1, key_k, 7}, {1, key_k, -1},  // past the last key, values no key has
      {1, key_k, 0},                                                  // an up never seen down
      {9, key_k, 1},                                                  // a node that never appeared
  };
  for (const Case& c : cases) bed.source.handlers.key(c.node, c.code, c.value);
  EXPECT_EQ(bed.outputs.take(), Log{});
  // A second down without an up between holds the key once.
  bed.source.press(1, k1);
  bed.source.press(1, k1);
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), down(key_leftshift), syn, down(key_k), syn, up(key_k),
                                     up(key_leftshift), up(key_leftctrl), syn}));
}

TEST_F(RuntimeKeys, MediaChordsAndChordsThatSendNothing) {
  bed.source.press(1, knobRight);
  bed.source.release(1, knobRight);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_playpause), syn, up(key_playpause), syn}));

  // A valid chord no Linux key sends: the press is taken, nothing is sent,
  // and the page hears why.
  bed.source.press(1, key_a);
  bed.source.release(1, key_a);
  EXPECT_EQ(bed.outputs.take(), Log{});
  EXPECT_EQ(bed.state()->notice, "the chord ContrastUp sends no key");
}

TEST_F(RuntimeKeys, AKeyHeldByTwoGoesUpWithTheLast) {
  bed.source.press(1, k5);  // the keyboard's own Ctrl, passing through
  bed.source.press(1, k1);  // Ctrl+Shift+K
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), syn, down(key_leftshift), syn, down(key_k), syn, up(key_k),
                                     up(key_leftshift), syn}));
  bed.source.release(1, k5);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_leftctrl), syn}));
}

}  // namespace
}  // namespace velto::live
