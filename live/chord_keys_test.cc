// Chords as the recorder names them reach the Linux keys that send them,
// and back: a key the runtime sends for a name is one the recorder, fed
// through the Linux key translator, calls by that same name.
#include "live/chord_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/capture/shortcut_recording.h"
#include "keys/linux_key_codes.h"
#include "platform/linux/evdev_key_translator.h"

namespace velto::live {
namespace {

using namespace keys::code;

// The chord one press of a Linux key gives a fresh recorder; empty when none.
std::string chordOfPress(std::uint16_t linuxCode) {
  platform::EvdevKeyTranslator translator;
  capture::ShortcutRecording recorder;
  auto delivery = recorder.accept(translator.translate({.code = linuxCode, .press = true}));
  if (delivery.kind() == capture::Delivery::Kind::chord) return delivery.text();
  delivery = recorder.accept(translator.translate({.code = linuxCode, .press = false}));
  return delivery.kind() == capture::Delivery::Kind::chord ? delivery.text() : std::string();
}

TEST(ChordKeys, ModifiersInChordOrderThenTheKey) {
  struct Case {
    const char* chord;
    std::vector<std::uint16_t> modifiers;
    std::optional<std::uint16_t> key;
  } cases[] = {
      {"K", {}, key_k},
      {"Ctrl+K", {key_leftctrl}, key_k},
      {"RightCtrl+K", {key_rightctrl}, key_k},
      {"LeftCtrl+RightCtrl+K", {key_leftctrl, key_rightctrl}, key_k},
      {"Shift+Primary+Q", {key_leftshift, key_leftmeta}, key_q},
      {"RightAlt+RightMeta+Tab", {key_rightalt, key_rightmeta}, key_tab},
      {"Ctrl+Alt+Shift+Primary+Fn+K", {key_leftctrl, key_leftalt, key_leftshift, key_leftmeta}, key_k},
      {"Fn+K", {}, key_k},
      {"Fn", {}, std::nullopt},
      {"Ctrl+LeftShift", {key_leftctrl}, key_leftshift},
      {"LeftShift+RightShift", {key_leftshift}, key_rightshift},
      {"Fn+LeftCtrl", {}, key_leftctrl},
      {"MediaPlayPause", {}, key_playpause},
      {"Ctrl+MediaPlayPause", {key_leftctrl}, key_playpause},
      {"VolumeUp", {}, key_volumeup},
      {"Up", {}, key_up},
      {"Help", {}, key_help},
      {"CapsLock", {}, key_capslock},
      {"Backtick", {}, key_grave},
      {"Enter", {}, key_enter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chordKeys(c.chord), (ChordKeys{c.modifiers, c.key})) << c.chord;
  }
}

TEST(ChordKeys, NoKeysForWhatIsNoChordOrReachesNoLinuxKey) {
  for (const char* chord : {"", "k", "ctrl+k", "LeftCtrl+K", "Shift+Ctrl+K", "Ctrl+", "Fn+F1", "key:K",
                            "ContrastUp", "LaunchPanel", "NumLock"}) {
    EXPECT_EQ(chordKeys(chord), std::nullopt) << chord;
  }
}

TEST(ChordKeys, EveryNameTheRecorderGivesALinuxKeyRoundTrips) {
  std::set<std::string> reached;
  for (std::uint16_t code = 1; code < 0x300; ++code) {
    const std::string chord = chordOfPress(code);
    if (chord.empty() || chord == "Fn") continue;
    reached.insert(chord);
    auto keys = chordKeys(chord);
    ASSERT_TRUE(keys && keys->key) << chord;
    EXPECT_TRUE(keys->modifiers.empty()) << chord;
    EXPECT_EQ(chordOfPress(*keys->key), chord) << "code " << code;
  }
  // And a name of the recorder's tables that no Linux key reaches has no
  // keys, rather than some other key's.
  std::set<std::string> named{"CapsLock"};
  for (std::uint16_t vk = 0; vk < 256; ++vk) named.emplace(capture::keyName(vk));
  for (std::int64_t type = 0; type < 256; ++type) named.emplace(capture::mediaName(type));
  for (const capture::Modifier& m : capture::modifiers) named.emplace(m.name);
  named.erase("");
  named.erase("Fn");
  for (const std::string& name : named) EXPECT_EQ(chordKeys(name).has_value(), reached.count(name) == 1) << name;
}

}  // namespace
}  // namespace velto::live
