// The recorder fed by the Linux key translator: every key the recorder
// names must be reachable from some Linux key, under its own name.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>
#include <string>

#include "desktop/capture/shortcut_recording.h"
#include "platform/linux/evdev_key_translator.h"

namespace velto::capture {
namespace {

// Chord of one press of an evdev key in a fresh recorder; empty when the
// press gives no chord.
std::string chordOfPress(std::uint16_t evdevCode) {
  platform::EvdevKeyTranslator translator;
  ShortcutRecording recorder;
  const Delivery delivery = recorder.accept(translator.translate({.code = evdevCode, .press = true}));
  if (delivery.kind() == Delivery::Kind::chord) return delivery.text();
  // Modifier keys chord when they come up again.
  const Delivery release = recorder.accept(translator.translate({.code = evdevCode, .press = false}));
  return release.kind() == Delivery::Kind::chord ? release.text() : std::string();
}

TEST(LinuxKeys, EveryNamedKeyIsReachable) {
  std::set<std::string> reached;
  for (std::uint16_t code = 1; code < 0x300; ++code) {
    const std::string chord = chordOfPress(code);
    if (!chord.empty()) reached.insert(chord);
  }
  for (std::uint16_t code = 0; code < 200; ++code) {
    const std::string_view name = keyName(code);
    if (name.empty()) continue;
    EXPECT_TRUE(reached.count(std::string(name))) << name << " (code " << code << ")";
  }
  for (const Modifier& m : modifiers) EXPECT_TRUE(reached.count(std::string(m.name))) << m.name;
  for (const char* name : {"CapsLock", "MediaPlayPause", "MediaNext", "MediaPrevious", "MediaFastForward",
                           "MediaRewind", "BrightnessUp", "BrightnessDown", "KeyboardBrightnessUp",
                           "KeyboardBrightnessDown", "KeyboardBrightnessToggle", "Eject"}) {
    EXPECT_TRUE(reached.count(name)) << name;
  }
}

// Where the compositor passes the Globe key to the window as well, its
// event and the Globe reader's edge are one press of the Fn key.
TEST(LinuxKeys, GlobeKeyEventMeetsTheReadersEdge) {
  for (std::uint16_t globe : {KEY_FN, KEY_KBD_LAYOUT_NEXT}) {
    platform::EvdevKeyTranslator translator;
    ShortcutRecording recorder;
    EXPECT_EQ(recorder.physicalGlobe(true, 0), Delivery::fnArmed()) << globe;
    EXPECT_EQ(recorder.accept(translator.translate({.code = globe, .press = true})), Delivery::swallow()) << globe;
    EXPECT_EQ(recorder.physicalGlobe(false, 0), Delivery::chord("Fn")) << globe;
    EXPECT_EQ(recorder.accept(translator.translate({.code = globe, .press = false})), Delivery::pass()) << globe;
  }
}

TEST(LinuxKeys, UnnamedKeysSpoilTheGesture) {
  platform::EvdevKeyTranslator translator;
  ShortcutRecording recorder;
  for (std::uint16_t code = 1; code < 0x300; ++code) {
    if (platform::virtualKeyCode(code) || platform::mediaKeyType(code)) continue;
    EXPECT_EQ(recorder.accept(translator.translate({.code = code, .press = true})), Delivery::unsupported()) << code;
    EXPECT_EQ(recorder.accept(translator.translate({.code = code, .press = false})), Delivery::swallow()) << code;
  }
}

}  // namespace
}  // namespace velto::capture
