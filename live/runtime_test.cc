// The live link's life: one virtual keyboard while it is on, and every key
// it pressed released when the profile changes, the link goes off or the
// runtime stops.
#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/runtime.h"
#include "live/testing/live_bed.h"

namespace velto::live {
namespace {

using namespace keys::code;
using testing::down, testing::up, testing::syn, testing::Log;

// Factory keymap codes of the catalog's controls.
constexpr std::uint16_t k1 = key_q;

using testing::bound;

struct RuntimeLife : testing::BoundBed {};

TEST_F(RuntimeLife, ProfileChangeReleasesHeldChordsAndTheNextPressUsesTheNewOne) {
  bed.source.press(1, key_enter);  // passing through: the keyboard's own key stays down
  bed.source.press(1, k1);
  bed.outputs.take();
  bed.apply(bound({{"k1", "Alt+Tab"}}, "coding"));
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftshift), up(key_leftctrl), syn}));
  EXPECT_EQ(bed.state()->profile, "coding");
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), Log{});
  bed.source.press(1, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftalt), syn, down(key_tab), syn}));
  bed.source.release(1, key_enter);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_enter), syn}));
  EXPECT_EQ(bed.outputs.created, 1);  // one virtual keyboard for the whole link
}

TEST_F(RuntimeLife, TheSameSettingsAgainChangeNothing) {
  bed.source.press(1, k1);
  bed.outputs.take();
  bed.apply(bound({{"k1", "Ctrl+Shift+K"}, {"knob_right", "MediaPlayPause"}, {"k6", "ContrastUp"}}));
  EXPECT_EQ(bed.outputs.take(), Log{});
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftshift), up(key_leftctrl), syn}));
}

TEST_F(RuntimeLife, LiveOffReleasesEverythingAndLetsTheKeyboardGo) {
  bed.source.press(1, key_enter);
  bed.source.press(1, k1);
  bed.outputs.take();
  auto off = bound({});
  off.enabled = false;
  bed.apply(off);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftshift), up(key_leftctrl), up(key_enter), syn}));
  EXPECT_FALSE(bed.source.started);
  EXPECT_FALSE(bed.outputs.exists());
  auto state = bed.state();
  EXPECT_FALSE(state->enabled);
  EXPECT_FALSE(state->running);
  EXPECT_EQ(state->output, "");
  EXPECT_TRUE(state->devices.empty());

  // On again: a new virtual keyboard, and the keyboard followed again.
  bed.enable();
  EXPECT_EQ(bed.outputs.created, 2);
  EXPECT_TRUE(bed.source.started);
  EXPECT_TRUE(bed.state()->running);
}

TEST_F(RuntimeLife, StopAndTheDestructorReleaseWhatIsHeld) {
  bed.source.press(1, k1);
  bed.outputs.take();
  bed.runtime->stop();
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftshift), up(key_leftctrl), syn}));
  EXPECT_FALSE(bed.source.started);

  testing::LiveBed other;
  other.enable(bound({{"k1", "Primary+Space"}}));
  other.source.plug(4);
  other.source.press(4, k1);
  auto log = other.outputs.log;  // outlives the runtime's keyboard
  other.runtime.reset();
  EXPECT_EQ(*log, (Log{down(key_leftmeta), syn, down(key_space), syn, up(key_space), up(key_leftmeta), syn}));
}

TEST(RuntimeOutput, WithoutAVirtualKeyboardTheKeyboardIsLeftToTheSystem) {
  testing::LiveBed bed;
  bed.outputs.refuse = "/dev/uinput: Permission denied";
  bed.enable(bound({{"k1", "Ctrl+K"}}));
  EXPECT_FALSE(bed.source.started) << "a grab with nothing to send through would leave the keyboard dead";
  auto state = bed.state();
  EXPECT_TRUE(state->enabled);
  EXPECT_FALSE(state->running);
  EXPECT_EQ(state->output, "");
  EXPECT_EQ(state->outputError, "/dev/uinput: Permission denied");

  // The next settings change tries again, and follows the keyboard once a
  // virtual keyboard can be made.
  bed.outputs.refuse.clear();
  bed.apply(bound({{"k1", "Ctrl+J"}}));
  EXPECT_TRUE(bed.source.started);
  EXPECT_TRUE(bed.state()->running);
  EXPECT_EQ(bed.state()->outputError, "");
}

TEST(RuntimeOutput, AVirtualKeyboardThatStopsTakingKeysIsReported) {
  testing::LiveBed bed;
  bed.enable();
  bed.source.plug(1);
  *bed.outputs.failing = true;
  bed.source.press(1, key_k);
  bed.source.release(1, key_k);
  EXPECT_EQ(bed.state()->outputError, "the virtual keyboard stopped taking keys");
}

TEST(RuntimeOutput, NothingStartsBeforeASnapshotEnablesIt) {
  testing::LiveBed bed;
  bed.apply({});
  EXPECT_FALSE(bed.source.started);
  EXPECT_EQ(bed.outputs.created, 0);
  EXPECT_FALSE(bed.state()->running);
  bed.runtime->apply(nullptr);
  EXPECT_FALSE(bed.source.started);
}

}  // namespace
}  // namespace velto::live
