/*
 * Drives ShortcutRecording with written-out event sequences and checks the answer to each event.
 * The helper functions build a Step from an event and its expected Delivery, the case table
 * strings steps into gestures, and one parameterized test plays each case on a fresh recorder.
 * Separate tests look at state that the answers alone don't show, such as held() and capsLatch(),
 * and at the naming rules and Delivery equality. Steps within a case depend on each other, because
 * the recorder carries its state from one to the next.
 */
#include "desktop/capture/shortcut_recording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::capture {
namespace {

using platform::KeyEvent;

// Modifier bits, written out in the cases as sums.
constexpr std::uint64_t kCaps = 0x10000, kShift = 0x20000, kCtrl = 0x40000, kAlt = 0x80000, kCmd = 0x100000,
                        kFn = 0x800000;
// These match side bits of the modifier table. Adding stands in for OR only as long as no bit
// occurs twice in a sum: kCtrl + kCtrl would equal kAlt.
constexpr std::uint64_t kLCtrl = 0x1, kRCtrl = 0x2000, kLAlt = 0x20, kLShift = 0x2, kRShift = 0x4, kLCmd = 0x8;

// Virtual key codes used below.
enum : std::uint16_t {
  A = 0, F = 3, J = 38, K = 40, L = 37, Q = 12, Space = 49, Left = 123, F1 = 122,
  LeftCtrl = 59, RightCtrl = 62, LeftAlt = 58, LeftShift = 56, RightShift = 60, LeftMeta = 55,
  FnKey = 63, CapsLock = 57,
};

// One event and the answer it must get. A globe step uses only globeDown and event.modifierFlags.
// The initializer of expected is needed because Delivery has no default constructor.
struct Step {
  bool globe = false;  // a physical Globe edge instead of an event
  bool globeDown = false;
  KeyEvent event;
  Delivery expected = Delivery::pass();
};

// The flags are the whole modifier word at the time of the event and may hold modifiers that no
// earlier step pressed. With repeat set, the recorder swallows the event before it touches
// pressed_.
Step down(std::uint16_t code, std::uint64_t flags, Delivery expected, bool repeat = false) {
  return {.event = {.type = KeyEvent::keyDown, .keyCode = code, .modifierFlags = flags, .isARepeat = repeat},
          .expected = std::move(expected)};
}
Step up(std::uint16_t code, std::uint64_t flags, Delivery expected) {
  return {.event = {.type = KeyEvent::keyUp, .keyCode = code, .modifierFlags = flags}, .expected = std::move(expected)};
}
// The flags give the state after the change. A press therefore includes the modifier's own bits
// and a release omits them: LeftCtrl goes down with kCtrl + kLCtrl and up with 0.
Step flags(std::uint16_t code, std::uint64_t flags, Delivery expected) {
  return {.event = {.type = KeyEvent::flagsChanged, .keyCode = code, .modifierFlags = flags},
          .expected = std::move(expected)};
}
// Packs data1 the way mediaKey() takes it apart: type 16 with state 0x0A gives 0x100A00, and a
// repeat gives 0x100A01. Passing another subtype lets a case check that such events are passed on.
Step media(std::int64_t keyType, std::int64_t state, std::uint64_t flags, Delivery expected, bool repeat = false,
           std::int16_t subtype = KeyEvent::auxControlButton) {
  return {.event = {.type = KeyEvent::systemDefined,
                    .subtype = subtype,
                    .modifierFlags = flags,
                    .data1 = keyType << 16 | state << 8 | (repeat ? 1 : 0)},
          .expected = std::move(expected)};
}
Step globe(bool isDown, std::uint64_t flags, Delivery expected) {
  return {.globe = true, .globeDown = isDown, .event = {.modifierFlags = flags}, .expected = std::move(expected)};
}
Step other(std::uint32_t type, std::uint16_t code) {
  return {.event = {.type = type, .keyCode = code}, .expected = Delivery::pass()};
}

Delivery chord(const char* text) { return Delivery::chord(text); }
// These must stay above the case table: within one source file such objects are initialized in
// order of definition, and the table copies them.
const Delivery swallow = Delivery::swallow();
const Delivery pass = Delivery::pass();
const Delivery armed = Delivery::fnArmed();
const Delivery unsupported = Delivery::unsupported();

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each case starts from a fresh recorder and may end with keys still down, as nothing carries
// over. The last one gives no side bits: RightShift goes down while LeftShift is held, and its
// second event, with the Shift flag still set, can only be a release because its twin is down too.
// The final LeftShift event then hands out LeftShift+RightShift. In the Caps Lock cases the same
// flags twice are swallowed, since only a change of the locked bit makes a chord.
const Case cases[] = {
    {"left ctrl and k",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), down(K, kCtrl + kLCtrl, chord("Ctrl+K")),
      up(K, kCtrl + kLCtrl, swallow), flags(LeftCtrl, 0, swallow)}},
    {"right ctrl names its side",
     {flags(RightCtrl, kCtrl + kRCtrl, swallow), down(K, kCtrl + kRCtrl, chord("RightCtrl+K")),
      up(K, kCtrl + kRCtrl, swallow), flags(RightCtrl, 0, swallow)}},
    {"both ctrl keys",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), flags(RightCtrl, kCtrl + kLCtrl + kRCtrl, swallow),
      down(K, kCtrl + kLCtrl + kRCtrl, chord("LeftCtrl+RightCtrl+K"))}},
    {"modifiers known only by their flags",
     {down(Q, kCmd + kShift, chord("Shift+Primary+Q"))}},
    {"every family held",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), flags(LeftAlt, kCtrl + kLCtrl + kAlt + kLAlt, swallow),
      flags(LeftShift, kCtrl + kLCtrl + kAlt + kLAlt + kShift + kLShift, swallow),
      flags(LeftMeta, kCtrl + kLCtrl + kAlt + kLAlt + kShift + kLShift + kCmd + kLCmd, swallow),
      flags(FnKey, kCtrl + kLCtrl + kAlt + kLAlt + kShift + kLShift + kCmd + kLCmd + kFn, swallow),
      down(K, kCtrl + kLCtrl + kAlt + kLAlt + kShift + kLShift + kCmd + kLCmd + kFn,
           chord("Ctrl+Alt+Shift+Primary+Fn+K"))}},
    {"modifier-only chord waits for the last release",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), flags(LeftShift, kCtrl + kLCtrl + kShift + kLShift, swallow),
      flags(LeftShift, kCtrl + kLCtrl, swallow), flags(LeftCtrl, 0, chord("Ctrl+LeftShift"))}},
    {"both shift keys",
     {flags(LeftShift, kShift + kLShift, swallow), flags(RightShift, kShift + kLShift + kRShift, swallow),
      flags(LeftShift, kShift + kRShift, swallow), flags(RightShift, 0, chord("LeftShift+RightShift"))}},
    {"fn alone by flags", {flags(FnKey, kFn, armed), flags(FnKey, 0, chord("Fn"))}},
    {"fn alone by the physical globe", {globe(true, kFn, armed), globe(false, 0, chord("Fn"))}},
    {"ctrl then fn",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), flags(FnKey, kCtrl + kLCtrl + kFn, swallow),
      flags(FnKey, kCtrl + kLCtrl, swallow), flags(LeftCtrl, 0, chord("Fn+LeftCtrl"))}},
    {"fn then ctrl",
     {flags(FnKey, kFn, armed), flags(LeftCtrl, kFn + kCtrl + kLCtrl, swallow), flags(LeftCtrl, kFn, swallow),
      flags(FnKey, 0, chord("Fn+LeftCtrl"))}},
    {"right ctrl then fn",
     {flags(RightCtrl, kCtrl + kRCtrl, swallow), flags(FnKey, kCtrl + kRCtrl + kFn, swallow),
      flags(RightCtrl, kFn, swallow), flags(FnKey, 0, chord("Fn+RightCtrl"))}},
    {"ctrl and shift then fn",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), flags(LeftShift, kCtrl + kLCtrl + kShift + kLShift, swallow),
      flags(FnKey, kCtrl + kLCtrl + kShift + kLShift + kFn, swallow),
      flags(FnKey, kCtrl + kLCtrl + kShift + kLShift, swallow), flags(LeftShift, kCtrl + kLCtrl, swallow),
      flags(LeftCtrl, 0, chord("Ctrl+Fn+LeftShift"))}},
    {"fn held with k, then nothing more",
     {flags(FnKey, kFn, armed), down(K, kFn, chord("Fn+K")), up(K, kFn, swallow), flags(FnKey, 0, swallow)}},
    {"function bit infers fn for one-character names", {down(K, kFn, chord("Fn+K"))}},
    {"function bit ignored for arrows", {down(Left, kFn, chord("Left"))}},
    {"function keys never carry fn", {flags(FnKey, kFn, armed), down(F1, kFn, chord("F1"))}},
    {"function bit infers fn for space", {down(Space, kFn, chord("Fn+Space"))}},
    {"letter f is not a function key", {down(F, 0, chord("F"))}},
    {"two ordinary keys spoil the gesture, then it recovers",
     {down(K, 0, chord("K")), down(A, 0, unsupported), up(K, 0, swallow), up(A, 0, swallow), down(L, 0, chord("L"))}},
    {"modifier after an ordinary key",
     {down(K, 0, chord("K")), flags(LeftCtrl, kCtrl + kLCtrl, unsupported)}},
    {"key without a name", {down(128, 0, unsupported), up(128, 0, swallow), down(K, 0, chord("K"))}},
    {"caps lock chords once per toggle",
     {flags(CapsLock, kCaps, chord("CapsLock")), flags(CapsLock, kCaps, swallow), flags(CapsLock, 0, chord("CapsLock"))}},
    {"first caps lock event after reset chords even when off", {flags(CapsLock, 0, chord("CapsLock"))}},
    {"caps lock while a key is down", {down(K, 0, chord("K")), flags(CapsLock, kCaps, unsupported)}},
    {"repeat and stray release",
     {down(K, 0, chord("K")), down(K, 0, swallow, true), up(K, 0, swallow), up(K, 0, pass)}},
    {"media key",
     {media(16, 0x0A, 0, chord("MediaPlayPause")), media(16, 0x0B, 0, swallow)}},
    {"media key with ctrl",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), media(16, 0x0A, kCtrl + kLCtrl, chord("Ctrl+MediaPlayPause"))}},
    {"media key type without a name", {media(6, 0x0A, 0, pass)}},
    {"globe edge first, then the flags change",
     {globe(true, kFn, armed), flags(FnKey, kFn, swallow), globe(false, 0, chord("Fn")), flags(FnKey, 0, pass)}},
    {"flags change first, then the globe edge",
     {flags(FnKey, kFn, armed), globe(true, kFn, swallow), flags(FnKey, 0, chord("Fn")), globe(false, 0, pass)}},

    // What the gesture rules imply beyond the single sequences above.
    {"spoiled gesture answers unsupported and swallow until all is up",
     {down(K, 0, chord("K")), down(A, 0, unsupported), flags(LeftCtrl, kCtrl + kLCtrl, unsupported),
      media(16, 0x0A, kCtrl + kLCtrl, unsupported), up(K, kCtrl + kLCtrl, swallow), up(A, kCtrl + kLCtrl, swallow),
      media(16, 0x0B, kCtrl + kLCtrl, swallow), down(Q, kCtrl + kLCtrl, unsupported), up(Q, kCtrl + kLCtrl, swallow),
      flags(LeftShift, kCtrl + kLCtrl + kShift + kLShift, swallow), flags(LeftShift, kCtrl + kLCtrl, swallow),
      flags(LeftCtrl, 0, swallow), down(J, 0, chord("J"))}},
    {"caps lock latch outlives gestures",
     {flags(CapsLock, kCaps, chord("CapsLock")), down(K, kCaps, chord("K")), up(K, kCaps, swallow),
      flags(CapsLock, kCaps, swallow), flags(CapsLock, 0, chord("CapsLock"))}},
    {"caps lock clears a pending modifier chord",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), flags(CapsLock, kCtrl + kLCtrl + kCaps, chord("Ctrl+CapsLock")),
      flags(LeftCtrl, kCaps, swallow)}},
    {"ctrl held through two keys",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), down(K, kCtrl + kLCtrl, chord("Ctrl+K")),
      up(K, kCtrl + kLCtrl, swallow), down(L, kCtrl + kLCtrl, chord("Ctrl+L")), up(L, kCtrl + kLCtrl, swallow),
      flags(LeftCtrl, 0, swallow)}},
    {"modifier pressed after the key was released chords at the end",
     {flags(LeftCtrl, kCtrl + kLCtrl, swallow), down(K, kCtrl + kLCtrl, chord("Ctrl+K")),
      up(K, kCtrl + kLCtrl, swallow), flags(LeftShift, kCtrl + kLCtrl + kShift + kLShift, swallow),
      flags(LeftShift, kCtrl + kLCtrl, swallow), flags(LeftCtrl, 0, chord("Ctrl+LeftShift"))}},
    {"media keys never carry fn",
     {flags(FnKey, kFn, armed), media(16, 0x0A, kFn, chord("MediaPlayPause")), media(16, 0x0B, kFn, swallow),
      flags(FnKey, 0, swallow), media(0, 0x0A, kFn, chord("VolumeUp"))}},
    {"media key repeat, second press and stray release",
     {media(0, 0x0A, 0, chord("VolumeUp")), media(0, 0x0A, 0, swallow, true), media(0, 0x0A, 0, swallow),
      media(0, 0x0B, 0, swallow), media(0, 0x0B, 0, pass)}},
    {"two media keys spoil the gesture",
     {media(0, 0x0A, 0, chord("VolumeUp")), media(1, 0x0A, 0, unsupported), media(0, 0x0B, 0, swallow),
      media(1, 0x0B, 0, swallow), media(7, 0x0A, 0, chord("VolumeMute"))}},
    {"events that are not the recorder's business",
     {other(1, K), other(13, K), flags(K, kShift, pass), down(127, 0, pass), up(127, 0, pass),
      media(16, 0x0A, 0, pass, false, 7), media(16, 0x0C, 0, pass), media(26, 0x0A, 0, pass)}},
    {"caps lock key down and up are an ordinary key",
     {down(CapsLock, 0, chord("CapsLock")), up(CapsLock, 0, swallow)}},
    {"modifier key codes in key down and up events",
     {down(LeftCtrl, 0, swallow), down(K, kCtrl, chord("Ctrl+K")), up(K, kCtrl, swallow), up(LeftCtrl, 0, swallow)}},
    {"a twin already down without side bits is released",
     {flags(LeftShift, kShift, swallow), flags(RightShift, kShift, swallow), flags(RightShift, kShift, swallow),
      flags(LeftShift, 0, chord("LeftShift+RightShift"))}},
};

class Sequences : public testing::TestWithParam<Case> {};

TEST_P(Sequences, AnswerEachEvent) {
  ShortcutRecording recorder;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // For Fn the two entry points end in the same modifier() call, so the table can mix Globe
    // edges with key code 63 events in either order.
    const Delivery got = step.globe ? recorder.physicalGlobe(step.globeDown, step.event.modifierFlags)
                                    : recorder.accept(step.event);
    // EXPECT lets the rest of the case run. Since the state carries on, the first failing step is
    // the one to look at; later failures may only follow from it.
    EXPECT_EQ(got, step.expected) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(ShortcutRecording, Sequences, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // GoogleTest wants names of letters, digits and underscores, so "left
                           // ctrl and k" becomes left_ctrl_and_k. Two case names that turn out the
                           // same this way would be rejected. The cast keeps std::isalnum defined
                           // for negative char values.
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// The Globe key can reach the recorder both as an edge and as key code 63. The two must count as
// one key, or the second report would keep Fn held after the release of the first.
TEST(ShortcutRecording, GlobeAndKeyCodeSixtyThreeShareOneHeldEntry) {
  ShortcutRecording recorder;
  recorder.physicalGlobe(true, kFn);
  recorder.accept({.type = KeyEvent::flagsChanged, .keyCode = FnKey, .modifierFlags = kFn});
  EXPECT_TRUE(recorder.held().contains(FnKey));
  EXPECT_EQ(recorder.held().size(), 1u);
  EXPECT_TRUE(recorder.awaitingGlobeAlone());

  // The edge alone ends the gesture, although no release with key code 63 has come yet.
  EXPECT_EQ(recorder.physicalGlobe(false, 0), chord("Fn"));
  EXPECT_TRUE(recorder.held().empty());
  EXPECT_FALSE(recorder.awaitingGlobeAlone());
}

TEST(ShortcutRecording, AwaitingGlobeAloneOnlyForFnByItself) {
  ShortcutRecording withKey;
  withKey.physicalGlobe(true, kFn);
  withKey.accept({.type = KeyEvent::keyDown, .keyCode = K, .modifierFlags = kFn});
  EXPECT_FALSE(withKey.awaitingGlobeAlone());

  ShortcutRecording withCtrl;
  withCtrl.accept({.type = KeyEvent::flagsChanged, .keyCode = LeftCtrl, .modifierFlags = kCtrl + kLCtrl});
  // Now two keys are held and the pending chord is Fn+LeftCtrl, so releasing Fn will not give a
  // plain Fn.
  withCtrl.physicalGlobe(true, kCtrl + kLCtrl + kFn);
  EXPECT_FALSE(withCtrl.awaitingGlobeAlone());

  ShortcutRecording spoiled;
  spoiled.accept({.type = KeyEvent::keyDown, .keyCode = K});
  spoiled.accept({.type = KeyEvent::keyDown, .keyCode = A});
  spoiled.accept({.type = KeyEvent::keyUp, .keyCode = K});
  // Fn goes down while an ordinary key is still pressed, so the gesture stays spoiled. After the
  // last key up, Fn is the only key left and pressed_ is empty, but held_ is not, so discarded_
  // stays set and keeps the answer false.
  spoiled.physicalGlobe(true, kFn);
  spoiled.accept({.type = KeyEvent::keyUp, .keyCode = A});
  EXPECT_TRUE(spoiled.discarded());
  EXPECT_FALSE(spoiled.awaitingGlobeAlone());
}

TEST(ShortcutRecording, ResetForgetsTheCapsLockLatch) {
  ShortcutRecording recorder;
  EXPECT_EQ(recorder.accept({.type = KeyEvent::flagsChanged, .keyCode = CapsLock, .modifierFlags = kCaps}),
            chord("CapsLock"));
  EXPECT_EQ(recorder.capsLatch(), true);
  // Assigning a new value is the whole reset. Had the latch stayed true, the same flags would be
  // swallowed below as no change.
  recorder = ShortcutRecording();
  EXPECT_EQ(recorder.capsLatch(), std::nullopt);
  EXPECT_EQ(recorder.accept({.type = KeyEvent::flagsChanged, .keyCode = CapsLock, .modifierFlags = kCaps}),
            chord("CapsLock"));
}

TEST(Delivery, EqualityComparesTextOnlyForChords) {
  EXPECT_EQ(Delivery::chord("Ctrl+K"), Delivery::chord("Ctrl+K"));
  EXPECT_NE(Delivery::chord("Ctrl+K"), Delivery::chord("Ctrl+L"));
  // Pressing Fn alone is answered by fnArmed and its release by the chord Fn, so a caller must be
  // able to tell the two apart.
  EXPECT_NE(Delivery::chord("Fn"), Delivery::fnArmed());
  EXPECT_NE(Delivery::swallow(), Delivery::pass());
  EXPECT_EQ(Delivery::unsupported(), Delivery::unsupported());
}

TEST(KeyNames, NameRules) {
  // The two rules are checked side by side, and neither holds for Left or Esc. The row for F shows
  // that a single letter is not a function key, and Fx that the rest must be digits.
  struct {
    std::string_view name;
    bool infers;
    bool functional;
  } const rules[] = {
      {"K", true, false},      {"\\", true, false},      {"Backtick", true, false}, {"Enter", true, false},
      {"Left", false, false},  {"F", true, false},       {"F1", false, true},       {"F20", false, true},
      {"Fx", false, false},    {"Home", false, true},    {"VolumeMute", false, true},
      {"DoNotDisturb", false, true}, {"Esc", false, false},
  };
  for (const auto& rule : rules) {
    EXPECT_EQ(infersFn(rule.name), rule.infers) << rule.name;
    EXPECT_EQ(isFunctional(rule.name), rule.functional) << rule.name;
  }
  EXPECT_EQ(keyName(42), "\\");
  EXPECT_EQ(keyName(36), "Enter");
  EXPECT_EQ(keyName(178), "DoNotDisturb");
  // 52 is a gap inside the table, 57 is left out because Caps Lock is named elsewhere, and 179 is
  // the first code past the end. All three must read as no name.
  EXPECT_EQ(keyName(52), "");
  EXPECT_EQ(keyName(57), "");
  EXPECT_EQ(keyName(179), "");
  EXPECT_EQ(mediaName(25), "ContextMenu");
  // 24 is a gap below the highest media type, and -1 must be turned away before it is used as an
  // index.
  EXPECT_EQ(mediaName(24), "");
  EXPECT_EQ(mediaName(-1), "");
}

}  // namespace
}  // namespace velto::capture
