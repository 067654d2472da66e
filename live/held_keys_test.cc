// Keys shared by holders go down with the first and up with the last, and
// nothing is left down however the holders end.
#include "live/held_keys.h"

#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/testing/fake_outputs.h"

namespace velto::live {
namespace {

using namespace keys::code;
using testing::down, testing::up, testing::syn;

// The log shows what reaches the virtual keyboard. HeldKeys keeps a raw pointer to output, so keys
// is declared after it and destroyed first.
struct HeldKeysTest : ::testing::Test {
  testing::FakeOutputs outputs;
  std::string error;
  std::unique_ptr<platform::VirtualKeyboard> output = outputs.create(error);
  HeldKeys keys;
  HeldKeysTest() { keys.setOutput(output.get()); }
};

TEST_F(HeldKeysTest, ChordGoesDownInOrderAndUpInReverse) {
  const auto owner = keys.newOwner();
  pressChord(keys, owner, *chordKeys("Ctrl+Shift+K"));
  EXPECT_EQ(outputs.take(), (testing::Log{down(key_leftctrl), down(key_leftshift), syn, down(key_k), syn}));
  keys.releaseOwner(owner);
  EXPECT_EQ(outputs.take(), (testing::Log{up(key_k), up(key_leftshift), up(key_leftctrl), syn}));
  EXPECT_TRUE(keys.empty());
}

TEST_F(HeldKeysTest, SharedKeyStaysDownUntilItsLastHolderLetsGo) {
  const auto passing = keys.newOwner(), chord = keys.newOwner();
  keys.press(passing, key_leftctrl);
  keys.sync();
  // Ctrl goes from one holder to two here, so no second press is written, and the sync after the
  // modifiers has nothing to end.
  pressChord(keys, chord, *chordKeys("Ctrl+C"));
  keys.releaseOwner(chord);
  EXPECT_EQ(outputs.take(), (testing::Log{down(key_leftctrl), syn, down(key_c), syn, up(key_c), syn}));
  // The chord's release took the count from 2 to 1, so Ctrl is still down.
  EXPECT_TRUE(keys.down(key_leftctrl));
  keys.releaseOwner(passing);
  EXPECT_EQ(outputs.take(), (testing::Log{up(key_leftctrl), syn}));
}

TEST_F(HeldKeysTest, ReleaseAllLiftsEveryHolderLastFirst) {
  keys.press(keys.newOwner(), key_a);
  pressChord(keys, keys.newOwner(), *chordKeys("Alt+Tab"));
  // Empties the log, leaving only the releases to compare.
  outputs.take();
  keys.releaseAll();
  EXPECT_EQ(outputs.take(), (testing::Log{up(key_tab), up(key_leftalt), up(key_a), syn}));
  // Nothing is held or unsynced any more, so not even a sync is written.
  keys.releaseAll();
  EXPECT_EQ(outputs.take(), testing::Log{});
}

TEST_F(HeldKeysTest, TapLeavesNothingDownAndCodesPastTheLastKeyAreIgnored) {
  const auto owner = keys.newOwner();
  tapChord(keys, owner, {key_leftshift}, key_a);
  EXPECT_EQ(outputs.take(),
            (testing::Log{down(key_leftshift), syn, down(key_a), syn, up(key_a), up(key_leftshift), syn}));
  // 0x300 is the first code out of range and 0xFFFF the largest the type holds. A refused press
  // leaves unsynced_ false, so the sync stays silent too.
  keys.press(owner, 0x300);
  keys.press(owner, 0xFFFF);
  keys.sync();
  EXPECT_EQ(outputs.take(), testing::Log{});
  EXPECT_FALSE(keys.holds(owner));
}

TEST_F(HeldKeysTest, WithoutOutputKeysAreStillTrackedAndAFailedWriteIsKept) {
  // Never given an output, so its output_ stays null.
  HeldKeys dark;
  const auto owner = dark.newOwner();
  dark.press(owner, key_a);
  EXPECT_TRUE(dark.holds(owner));
  dark.releaseOwner(owner);
  EXPECT_TRUE(dark.empty());

  *outputs.failing = true;
  // The failed write is only noted: the key is still counted as held, so releaseAll has an entry
  // to drop.
  keys.press(owner, key_a);
  EXPECT_TRUE(keys.writeFailed());
  keys.releaseAll();
  EXPECT_TRUE(keys.empty());
}

}  // namespace
}  // namespace velto::live
