#include "desktop/capture/chord_text.h"

#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "desktop/capture/shortcut_recording.h"

namespace velto::capture {
namespace {

TEST(ChordText, AcceptsWhatTheRecorderProduces) {
  for (const char* text : {
           "K", "F", "F5", "Esc", "Enter", "\\", "=", "Ctrl+K", "RightCtrl+K", "LeftCtrl+RightCtrl+K",
           "Shift+Primary+Q", "Ctrl+Alt+Shift+Primary+Fn+K", "Fn+K", "Fn+Space", "Fn+Left", "Fn+Up",
           "RightAlt+RightMeta+Tab",
           // modifier-only gestures: the completing modifier comes last, by its side name
           "Fn", "LeftCtrl", "RightMeta", "Ctrl+LeftShift", "Shift+LeftCtrl", "LeftShift+RightShift",
           "Fn+LeftCtrl", "Fn+RightCtrl", "Ctrl+Fn+LeftShift", "LeftCtrl+Fn+RightCtrl", "LeftCtrl+Shift+RightCtrl",
           "LeftCtrl+RightCtrl+Fn+LeftShift",
           // Caps Lock and media keys
           "CapsLock", "Fn+CapsLock", "Ctrl+CapsLock", "MediaPlayPause", "Ctrl+MediaPlayPause", "VolumeUp",
           "KeyboardBrightnessToggle"}) {
    EXPECT_TRUE(isChordText(text)) << text;
  }
}

TEST(ChordText, RefusesWhatTheRecorderNeverProduces) {
  for (const char* text : {
           "", "+", "K+", "+K", "Ctrl++K", "Ctrl+ K", "ctrl+k", "k", "Ctrl", "Primary", "Cmd+K", "Control+K",
           "Return", "F21", "F0", "Media", "key:Ctrl+K", "K+Ctrl", "K+L",
           // family order and form
           "Shift+Ctrl+K", "Fn+Ctrl+K", "Ctrl+Ctrl+K", "LeftCtrl+K", "RightCtrl+LeftCtrl+K", "Ctrl+RightCtrl+K",
           "RightCtrl+RightCtrl+K",
           // Fn never prefixes functional keys or media keys, and never follows the key
           "Fn+F1", "Fn+Home", "Fn+VolumeUp", "Fn+MediaPlayPause", "Fn+Fn", "K+Fn", "Fn+Fn+K",
           // a modifier-only chord never names its own family's prefix, nor the completing key twice
           "Ctrl+LeftCtrl", "Shift+RightShift", "LeftCtrl+LeftCtrl", "Ctrl+Fn", "LeftShift+Fn"}) {
    EXPECT_FALSE(isChordText(text)) << text;
  }
  EXPECT_FALSE(isChordText(std::string(1000, 'K')));
  EXPECT_FALSE(isChordText(std::string_view("K\0", 2)));
}

// The recorder fed a long random stream of presses, releases, flag changes,
// media keys and Globe edges: every chord it delivers must pass the check.
TEST(ChordText, AcceptsEveryChordOfARandomEventStream) {
  using platform::KeyEvent;
  std::mt19937 random(20240611);
  auto pick = [&](auto... values) {
    const std::uint64_t all[] = {static_cast<std::uint64_t>(values)...};
    return all[std::uniform_int_distribution<std::size_t>(0, sizeof...(values) - 1)(random)];
  };
  auto someFlags = [&] {
    std::uint64_t flags = 0;
    for (std::uint64_t bit : {0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x800000, 0x1, 0x2000, 0x20, 0x40, 0x2,
                              0x4, 0x8, 0x10})
      if (random() % 3 == 0) flags |= bit;
    return flags;
  };
  ShortcutRecording recorder;
  std::set<std::string> chords;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t flags = someFlags();
    Delivery delivery = Delivery::pass();
    switch (random() % 5) {
      case 0:
        delivery = recorder.physicalGlobe(random() % 2 == 0, flags);
        break;
      case 1: {
        std::int64_t type = random() % 27, state = pick(0x0A, 0x0B, 0x0C);
        delivery = recorder.accept({.type = KeyEvent::systemDefined, .subtype = KeyEvent::auxControlButton,
                                    .modifierFlags = flags, .data1 = (type << 16) | (state << 8)});
        break;
      }
      default: {
        auto code = static_cast<std::uint16_t>(random() % 2 ? 54 + random() % 10 : random() % 180);
        auto type = static_cast<std::uint32_t>(pick(KeyEvent::keyDown, KeyEvent::keyUp, KeyEvent::flagsChanged));
        delivery = recorder.accept({.type = type, .keyCode = code, .modifierFlags = flags});
      }
    }
    if (delivery.kind() == Delivery::Kind::chord) {
      EXPECT_TRUE(isChordText(delivery.text())) << delivery.text();
      chords.insert(delivery.text());
    }
    if (random() % 50 == 0) recorder = ShortcutRecording();
  }
  EXPECT_GT(chords.size(), 500u);
}

}  // namespace
}  // namespace velto::capture
