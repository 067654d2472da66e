// Keyboards come and go, the firmware tool borrows them, and their firmware
// says late which key is which: no key stays down through any of it.
#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/control_map.h"
#include "live/runtime.h"
#include "live/testing/live_bed.h"

namespace velto::live {
namespace {

using namespace keys::code;
using testing::down, testing::up, testing::syn, testing::Log;

constexpr std::uint16_t k1 = key_q;  // on the factory keymap

struct RuntimeDevices : ::testing::Test {
  testing::LiveBed bed;
  void SetUp() override {
    LiveSettings settings;
    settings.bindings = {{"k1", "Ctrl+K"}};
    bed.enable(settings);
  }
};

TEST_F(RuntimeDevices, UnplugMidPressReleasesWhatThatKeyboardHeld) {
  bed.source.plug(1, "usb-1");
  bed.source.plug(2, "usb-2");
  bed.source.press(2, key_enter);
  bed.source.press(1, key_a);
  bed.source.press(1, k1);
  bed.outputs.take();
  bed.source.unplug(1);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftctrl), syn, up(key_a), syn}));
  // The other keyboard's key is still its own to release.
  bed.source.release(2, key_enter);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_enter), syn}));
  ASSERT_EQ(bed.state()->devices.size(), 1u);
  EXPECT_EQ(bed.state()->devices[0].node, 2u);

  // Back again, as a new node: it works as before.
  bed.source.plug(3, "usb-1");
  bed.source.press(3, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), syn, down(key_k), syn}));
}

TEST_F(RuntimeDevices, KeysOfANodeThatIsNoLongerGrabbedGoUp) {
  bed.source.plug(1);
  bed.source.press(1, k1);
  bed.outputs.take();
  bed.source.handlers.grab(1, platform::GrabState::failed, "read error");
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftctrl), syn}));
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), Log{});
}

TEST_F(RuntimeDevices, GrabStatesReachThePage) {
  struct Case {
    platform::GrabState grab;
    const char* shown;
    const char* detail;
  } cases[] = {
      {platform::GrabState::waiting, "waiting", ""},
      {platform::GrabState::grabbed, "grabbed", ""},
      {platform::GrabState::busy, "busy", "another program grabbed the keyboard"},
      {platform::GrabState::denied, "denied", "Permission denied"},
      {platform::GrabState::failed, "failed", "garbage"},
  };
  bed.source.plug(7, "usb-7");
  for (const Case& c : cases) {
    bed.source.handlers.grab(7, c.grab, c.detail);
    auto state = bed.state();
    ASSERT_EQ(state->devices.size(), 1u);
    EXPECT_EQ(state->devices[0].grab, c.shown);
    EXPECT_EQ(state->devices[0].detail, c.detail);
    EXPECT_EQ(state->devices[0].devnode, "/dev/input/event7");
    EXPECT_EQ(state->devices[0].controlsWithoutCode, std::vector<std::string>{"k10"});
  }
}

TEST_F(RuntimeDevices, FirmwareToolTakingTheKeyboardMidPress) {
  bed.source.plug(1);
  bed.source.press(1, k1);
  bed.outputs.take();
  bed.lock.set(true);
  EXPECT_EQ(bed.outputs.take(), (Log{up(key_k), up(key_leftctrl), syn}));
  EXPECT_EQ(bed.source.suspends, std::vector<bool>{true});
  EXPECT_TRUE(bed.state()->firmwareBusy);
  EXPECT_TRUE(bed.state()->devices.empty());
  // A stray key of the node is not acted on while the tool has it.
  bed.source.handlers.key(1, key_a, 1);
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), Log{});

  bed.lock.set(false);
  EXPECT_EQ(bed.source.suspends, (std::vector<bool>{true, false}));
  EXPECT_FALSE(bed.state()->firmwareBusy);
  bed.source.plug(2);
  bed.source.press(2, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), syn, down(key_k), syn}));
}

TEST(RuntimeLock, HeldWhenLiveStartsTheKeyboardIsNotOpened) {
  testing::LiveBed bed;
  bed.lock.isHeld = true;
  bed.enable();
  EXPECT_EQ(bed.source.suspends, std::vector<bool>{true});
  EXPECT_TRUE(bed.source.started);
  EXPECT_TRUE(bed.state()->firmwareBusy);
  // Freed while the link is off: nothing to tell the source until it is on.
  bed.apply(LiveSettings{});
  bed.lock.set(false);
  EXPECT_EQ(bed.source.suspends, std::vector<bool>{true});
  bed.enable();
  EXPECT_EQ(bed.source.suspends, (std::vector<bool>{true, false}));
  EXPECT_FALSE(bed.state()->firmwareBusy);
}

platform::KeyboardFirmwareInfo viaAnswer(std::uint16_t k1Keycode, int revision) {
  auto info = factoryKeymap(revision);
  info.via = true;
  info.layer0[1] = k1Keycode;
  return info;
}

TEST_F(RuntimeDevices, ViaKeymapReplacesTheFactoryOneWhenItArrives) {
  bed.identity.answer(viaAnswer(0x001E, 36));  // k1 sends "1"
  bed.source.plug(1, "usb-1", "/dev/hidraw3");
  // The factory keymap works at once, while the firmware is still asked.
  bed.source.press(1, k1);
  bed.source.release(1, k1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), syn, down(key_k), syn, up(key_k), up(key_leftctrl), syn}));
  EXPECT_FALSE(bed.state()->devices.at(0).via);

  bed.identity.release();
  bed.loop.waitForWorkers(1);
  EXPECT_EQ(bed.identity.asked(), std::vector<std::string>{"/dev/hidraw3"});
  auto device = bed.state()->devices.at(0);
  EXPECT_TRUE(device.via);
  EXPECT_EQ(device.revision, 36);

  bed.source.press(1, key_q);
  bed.source.release(1, key_q);
  bed.source.press(1, key_1);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_q), syn, up(key_q), syn, down(key_leftctrl), syn, down(key_k), syn}));
}

TEST_F(RuntimeDevices, AnAnswerForAKeyboardThatWentIsDropped) {
  bed.identity.answer(viaAnswer(0x001E, 34));  // for the first appearance
  bed.identity.answer(viaAnswer(0x001F, 35));  // for the second: k1 sends "2"
  bed.source.plug(1, "usb-1", "/dev/hidraw3");
  bed.source.unplug(1);
  bed.source.plug(2, "usb-1", "/dev/hidraw4");
  bed.identity.release();
  bed.loop.waitForWorkers(1);  // the first answer: nobody's any more
  EXPECT_FALSE(bed.state()->devices.at(0).via);
  bed.identity.release();
  bed.loop.waitForWorkers(2);
  auto device = bed.state()->devices.at(0);
  EXPECT_TRUE(device.via);
  EXPECT_EQ(device.revision, 35);
  EXPECT_EQ(bed.identity.asked(), (std::vector<std::string>{"/dev/hidraw3", "/dev/hidraw4"}));
  bed.source.press(2, key_2);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), syn, down(key_k), syn}));
}

TEST(RuntimeIdentity, TheRuntimeGoesWhileTheFirmwareIsStillAsked) {
  auto bed = std::make_unique<testing::LiveBed>();
  bed->enable();
  bed->source.plug(1, "usb-1", "/dev/hidraw3");
  bed->source.press(1, key_a);
  auto log = bed->outputs.log;
  // The query answers only as the bed closes, after the runtime began to
  // go; its answer must find nothing to touch.
  bed.reset();
  EXPECT_EQ(*log, (Log{down(key_a), syn, up(key_a), syn}));
}

}  // namespace
}  // namespace velto::live
