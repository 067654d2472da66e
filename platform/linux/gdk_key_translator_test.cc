/*
 * Checks the records that GDK key events turn into, down to the exact modifier bits. Most of the
 * coverage is a table of named cases, each a sequence of key steps with the record expected after
 * every step; one parameterized test plays a case through a single translator, so earlier steps
 * shape later results. Two separate tests cover reset and events that are not key events.
 */
#include "platform/linux/gdk_key_translator.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <ostream>
#include <vector>

namespace velto::platform {

// Lets a failed comparison show readable fields. GoogleTest finds it by argument-dependent lookup,
// so it has to stay in the namespace of KeyEvent, outside the unnamed one. The base is set back to
// decimal at the end because the stream keeps it.
void PrintTo(const KeyEvent& e, std::ostream* out) {
  *out << "{type " << e.type << ", subtype " << e.subtype << ", keyCode " << e.keyCode << ", flags 0x" << std::hex
       << e.modifierFlags << ", repeat " << e.isARepeat << ", data1 0x" << e.data1 << std::dec << "}";
}

namespace {

// Modifier bits as sums, as the recorder reads them.
constexpr std::uint64_t kCaps = 0x10000, kShift = 0x20000, kCtrl = 0x40000, kAlt = 0x80000, kCmd = 0x100000,
                        kFn = 0x800000;

// One key event and the record it must give. The state is the one before the event, so a lone
// modifier is pressed with state 0 and released with its own mask set.
struct Step {
  GdkEventType type;
  guint16 evdev;
  guint state;  // as the server reports it: before the event
  KeyEvent expected;
};

// These two put the evdev code in the table as it is; the test body adds the keycode offset.
Step press(guint16 evdev, guint state, KeyEvent expected) { return {GDK_KEY_PRESS, evdev, state, expected}; }
Step release(guint16 evdev, guint state, KeyEvent expected) { return {GDK_KEY_RELEASE, evdev, state, expected}; }

// Fields left out keep their defaults, and the comparison covers all fields, so a stray subtype or
// data1 fails a case too.
KeyEvent flagsChange(std::uint16_t code, std::uint64_t flags) {
  return {.type = KeyEvent::flagsChanged, .keyCode = code, .modifierFlags = flags};
}
KeyEvent keyDown(std::uint16_t code, std::uint64_t flags, bool repeat = false) {
  return {.type = KeyEvent::keyDown, .keyCode = code, .modifierFlags = flags, .isARepeat = repeat};
}
// A release is never a repeat, so unlike keyDown this takes no such argument.
KeyEvent keyUp(std::uint16_t code, std::uint64_t flags) {
  return {.type = KeyEvent::keyUp, .keyCode = code, .modifierFlags = flags};
}
// data1 is written out in full: 0x150A00 is key type 0x15 (21), state 0x0A for down, and repeat
// bit 0.
KeyEvent mediaKey(std::int64_t data1, std::uint64_t flags) {
  return {.type = KeyEvent::systemDefined, .subtype = 8, .modifierFlags = flags, .data1 = data1};
}

// The name serves both as the failure label and, after cleaning, as part of the test's name.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Without this, GoogleTest would print a case as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Side bits appear only for keys pressed within the case. Where Ctrl and Super are merely reported
// by the server, K carries kCtrl + kCmd and no side bits. The Caps Lock cases pin the lock bit to
// what the press left: in the unlocking case the release still reports the lock on but must give
// 0.
const Case cases[] = {
    {"left ctrl", {press(KEY_LEFTCTRL, 0, flagsChange(59, kCtrl + 0x1)),
                   release(KEY_LEFTCTRL, GDK_CONTROL_MASK, flagsChange(59, 0))}},
    {"right ctrl", {press(KEY_RIGHTCTRL, 0, flagsChange(62, kCtrl + 0x2000)),
                    release(KEY_RIGHTCTRL, GDK_CONTROL_MASK, flagsChange(62, 0))}},
    {"left alt", {press(KEY_LEFTALT, 0, flagsChange(58, kAlt + 0x20)),
                  release(KEY_LEFTALT, GDK_MOD1_MASK, flagsChange(58, 0))}},
    {"right alt", {press(KEY_RIGHTALT, 0, flagsChange(61, kAlt + 0x40)),
                   release(KEY_RIGHTALT, GDK_MOD1_MASK, flagsChange(61, 0))}},
    {"left shift", {press(KEY_LEFTSHIFT, 0, flagsChange(56, kShift + 0x2)),
                    release(KEY_LEFTSHIFT, GDK_SHIFT_MASK, flagsChange(56, 0))}},
    {"right shift", {press(KEY_RIGHTSHIFT, 0, flagsChange(60, kShift + 0x4)),
                     release(KEY_RIGHTSHIFT, GDK_SHIFT_MASK, flagsChange(60, 0))}},
    {"left super", {press(KEY_LEFTMETA, 0, flagsChange(55, kCmd + 0x8)),
                    release(KEY_LEFTMETA, GDK_MOD4_MASK, flagsChange(55, 0))}},
    {"right super", {press(KEY_RIGHTMETA, 0, flagsChange(54, kCmd + 0x10)),
                     release(KEY_RIGHTMETA, GDK_MOD4_MASK | GDK_SUPER_MASK, flagsChange(54, 0))}},
    {"fn beyond the x11 keycode range", {press(KEY_FN, 0, flagsChange(63, kFn)), release(KEY_FN, 0, flagsChange(63, 0))}},
    {"globe key of the consumer page is fn",
     {press(KEY_KBD_LAYOUT_NEXT, 0, flagsChange(63, kFn)), release(KEY_KBD_LAYOUT_NEXT, 0, flagsChange(63, 0))}},
    {"fn and globe keys together",
     {press(KEY_FN, 0, flagsChange(63, kFn)), press(KEY_KBD_LAYOUT_NEXT, 0, flagsChange(63, kFn)),
      release(KEY_FN, 0, flagsChange(63, kFn)), release(KEY_KBD_LAYOUT_NEXT, 0, flagsChange(63, 0))}},
    {"both ctrl keys",
     {press(KEY_LEFTCTRL, 0, flagsChange(59, kCtrl + 0x1)),
      press(KEY_RIGHTCTRL, GDK_CONTROL_MASK, flagsChange(62, kCtrl + 0x1 + 0x2000)),
      release(KEY_LEFTCTRL, GDK_CONTROL_MASK, flagsChange(59, kCtrl + 0x2000)),
      release(KEY_RIGHTCTRL, GDK_CONTROL_MASK, flagsChange(62, 0))}},
    {"modifier and letter",
     {press(KEY_LEFTSHIFT, 0, flagsChange(56, kShift + 0x2)), press(KEY_K, GDK_SHIFT_MASK, keyDown(40, kShift + 0x2)),
      release(KEY_K, GDK_SHIFT_MASK, keyUp(40, kShift + 0x2))}},
    {"modifier held before the window saw it", {press(KEY_K, GDK_CONTROL_MASK | GDK_MOD4_MASK, keyDown(40, kCtrl + kCmd))}},
    {"caps lock on",
     {press(KEY_CAPSLOCK, 0, flagsChange(57, kCaps)), release(KEY_CAPSLOCK, GDK_LOCK_MASK, flagsChange(57, kCaps)),
      press(KEY_A, GDK_LOCK_MASK, keyDown(0, kCaps))}},
    {"caps lock off, unlocked only at release as xkb does",
     {press(KEY_CAPSLOCK, GDK_LOCK_MASK, flagsChange(57, 0)), release(KEY_CAPSLOCK, GDK_LOCK_MASK, flagsChange(57, 0)),
      press(KEY_A, 0, keyDown(0, 0))}},
    {"media key with repeat",
     {press(KEY_PLAYPAUSE, 0, mediaKey(0x100A00, 0)), press(KEY_PLAYPAUSE, 0, mediaKey(0x100A01, 0)),
      release(KEY_PLAYPAUSE, 0, mediaKey(0x100B00, 0))}},
    {"volume keys are media keys",
     {press(KEY_VOLUMEUP, GDK_CONTROL_MASK, mediaKey(0x000A00, kCtrl)), release(KEY_VOLUMEUP, 0, mediaKey(0x000B00, 0)),
      press(KEY_MUTE, 0, mediaKey(0x070A00, 0)), press(KEY_KBDILLUMUP, 0, mediaKey(0x150A00, 0)),
      press(KEY_EJECTCD, 0, mediaKey(0x0E0A00, 0)), press(KEY_BRIGHTNESSDOWN, 0, mediaKey(0x030A00, 0))}},
    {"letter auto-repeat", {press(KEY_K, 0, keyDown(40, 0)), press(KEY_K, 0, keyDown(40, 0, true)),
                            release(KEY_K, 0, keyUp(40, 0)), press(KEY_K, 0, keyDown(40, 0))}},
    {"key the recorder does not name",
     {press(KEY_SYSRQ, 0, keyDown(0x8000 | KEY_SYSRQ, 0)), release(KEY_SYSRQ, 0, keyUp(0x8000 | KEY_SYSRQ, 0))}},
    {"renamed keys",
     {press(KEY_ENTER, 0, keyDown(36, 0)), press(KEY_GRAVE, 0, keyDown(50, 0)), press(KEY_BACKSPACE, 0, keyDown(51, 0)),
      press(KEY_DELETE, 0, keyDown(117, 0)), press(KEY_INSERT, 0, keyDown(114, 0)), press(KEY_KPENTER, 0, keyDown(76, 0))}},
};

// Holds no state; it only ties the test to its parameter type.
class Translation : public testing::TestWithParam<Case> {};

TEST_P(Translation, GivesTheRecordsTheRecorderExpects) {
  // A new translator for each case keeps held keys from leaking from one case into the next.
  GdkKeyTranslator translator;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    GdkEventKey event{};
    event.type = steps[i].type;
    event.state = steps[i].state;
    // Keycodes are evdev codes plus 8, which the translator takes off again: K is 37 in evdev and
    // 45 here.
    event.hardware_keycode = steps[i].evdev + 8;
    const auto record = translator.translate(event);
    // Asserted rather than expected, because the next line dereferences the record.
    ASSERT_TRUE(record.has_value()) << "step " << i;
    EXPECT_EQ(*record, steps[i].expected) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(GdkKeyTranslator, Translation, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores, so "left
                           // ctrl" becomes left_ctrl. Names must also stay unique after this, so
                           // two cases may not differ in punctuation alone.
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can have.
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST(GdkKeyTranslator, ResetForgetsKeysWhoseReleaseWentElsewhere) {
  GdkKeyTranslator translator;
  GdkEventKey alt{};
  alt.type = GDK_KEY_PRESS;
  alt.hardware_keycode = KEY_LEFTALT + 8;
  // The record is not needed; the call only marks left Alt as down.
  translator.translate(alt);
  // The release went to another window; capture stopped and started again.
  translator.reset();
  EXPECT_EQ(translator.translate(alt), flagsChange(58, kAlt + 0x20));
  GdkEventKey k{};
  k.type = GDK_KEY_PRESS;
  k.hardware_keycode = KEY_K + 8;
  k.state = GDK_MOD1_MASK;
  // Marks K as down while Alt is held too, so the next reset has both keys to forget.
  translator.translate(k);
  translator.reset();
  // The server now reports no modifiers, so any Alt bit in the record could come only from the
  // translator's memory.
  k.state = 0;
  // Had the keys been remembered, K would count as a repeat and the flags would hold kAlt + 0x20.
  EXPECT_EQ(translator.translate(k), keyDown(40, 0)) << "a fresh press, not a repeat";
}

TEST(GdkKeyTranslator, IgnoresEventsThatAreNotKeys) {
  GdkKeyTranslator translator;
  GdkEventKey event{};
  event.type = GDK_BUTTON_PRESS;
  // The keycode is a valid one, so the event type alone must cause the refusal.
  event.hardware_keycode = KEY_K + 8;
  EXPECT_FALSE(translator.translate(event).has_value());
}

}  // namespace
}  // namespace velto::platform
