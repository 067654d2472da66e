// Native capture as the shell runs it: when its sources are installed, what
// each captured event becomes for the page, and how focus changes and a lost
// tap end or pause it. The desktop is the fake of platform/testing.
#include <gtest/gtest.h>

#include "desktop/shell/testing/shell_fixture.h"

namespace velto::shell {
namespace {

using platform::KeyEvent;
using platform::testing::FakeKeyCapture;
namespace flag = platform::modifier_flag;

KeyEvent flags(std::uint16_t code, std::uint64_t modifiers) {
  return {.type = KeyEvent::flagsChanged, .keyCode = code, .modifierFlags = modifiers};
}
KeyEvent down(std::uint16_t code, std::uint64_t modifiers = 0) {
  return {.type = KeyEvent::keyDown, .keyCode = code, .modifierFlags = modifiers};
}
KeyEvent up(std::uint16_t code, std::uint64_t modifiers = 0) {
  return {.type = KeyEvent::keyUp, .keyCode = code, .modifierFlags = modifiers};
}

constexpr std::uint16_t leftCtrl = 59, space = 49, keyK = 40, keyQ = 12, fn = 63;

// Kept apart from the gtest fixture so that table-driven tests can build a fresh shell for each
// row.
class CaptureHarness : public testing::ShellHarness {
 public:
  FakeKeyCapture& keys() { return app_.keys; }

  // The page starts recording session N.
  void record(std::int64_t session) { post({{"session", session}, {"active", true}}); }

  // The recorded form of a page call: the script text up to its opening parenthesis, a space, then
  // the arguments as JSON. nlohmann::json sorts object keys, so the order written here does not
  // affect the comparison. The defaults describe capture by the window monitor alone.
  std::string statusCall(const std::string& status, std::int64_t session, const std::string& eventTap = "local",
                         bool physicalGlobe = false, bool permissionNeeded = false) {
    nlohmann::json arguments = {{"status", status},
                                {"session", session},
                                {"capability",
                                 {{"physicalGlobe", physicalGlobe},
                                  {"eventTap", eventTap},
                                  {"globePermissionNeeded", permissionNeeded}}}};
    return "window.veltoCaptureStatus?. " + arguments.dump();
  }
  // The same form for a chord; source is "app-window", "system-event" or "physical-globe", after
  // the source that delivered it.
  std::string chordCall(const std::string& chord, std::int64_t session, const std::string& source) {
    return "window.veltoMenuChord " + nlohmann::json{{"value", chord}, {"session", session}, {"source", source}}.dump();
  }
  std::string fnCall(const std::string& value, std::int64_t session, const std::string& source) {
    return "window.veltoFnStatus " + nlohmann::json{{"value", value}, {"session", session}, {"source", source}}.dump();
  }
};

class CaptureTest : public ::testing::Test, public CaptureHarness {};

// The session number survives both the refused start and the pause, which is what lets focusWindow
// alone start capture without another message from the page.
TEST_F(CaptureTest, AStartWithoutFocusWaitsAndFocusInstallsCapture) {
  startWithPage();
  unfocusWindow();
  record(3);
  // takeCalls also empties the record, so each expectation lists just the calls since the previous
  // one.
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("inactive", 3)});
  EXPECT_FALSE(shell_->recordMonitor);
  EXPECT_TRUE(keys().monitors.empty());

  focusWindow();
  EXPECT_TRUE(shell_->recordMonitor);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("local", 3)});
  // Focus lost pauses, keeping the session; regained, it resumes.
  unfocusWindow();
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("inactive", 3)});
  EXPECT_TRUE(keys().monitors.empty());
  EXPECT_EQ(shell_->captureSession, 3);
  focusWindow();
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("local", 3)});
}

// Rows follow the steps of installEventTap: trust, the two tap locations, the tap source and the
// suspended shortcuts. Losing a required step leaves the window monitor with status "local";
// refusing just the hid location still ends in "ready" through the session tap.
TEST_F(CaptureTest, TheTapIsInstalledWhereTheDesktopAllowsIt) {
  struct Case {
    const char* name;
    bool trusted, hidTaps, sessionTaps, tapSources, hotKeys;
    std::vector<std::string> arguments;
    const char* noHardware;
    const char* status;
    const char* eventTap;
  };
  const Case cases[] = {
      {"not trusted", false, true, true, true, true, {}, nullptr, "local", "local"},
      {"a tap below the window system", true, true, true, true, true, {}, nullptr, "ready", "hid"},
      {"the session's tap", true, false, true, true, true, {}, nullptr, "ready", "session"},
      {"no tap anywhere", true, false, false, true, true, {}, nullptr, "local", "local"},
      {"no source for the tap", true, false, true, false, true, {}, nullptr, "local", "local"},
      {"shortcuts cannot be held back", true, false, true, true, false, {}, nullptr, "local", "local"},
      {"interface self-test", true, false, true, true, true, {"--ui-test"}, "1", "local", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureHarness t;
    t.app_.keys.trusted = c.trusted;
    t.app_.keys.hidTaps = c.hidTaps;
    t.app_.keys.sessionTaps = c.sessionTaps;
    t.app_.keys.tapSources = c.tapSources;
    t.app_.keys.hotKeysSuspendable = c.hotKeys;
    t.startWithPage(c.arguments, c.noHardware);
    t.record(1);
    EXPECT_EQ(t.takeCalls(), std::vector<std::string>{t.statusCall(c.status, 1, c.eventTap)});
    const bool ready = std::string(c.status) == "ready";
    EXPECT_EQ(t.shell_->earlyTap.has_value(), ready);
    // The tap and the suspended shortcuts must stand or fall together: with hotKeys false the tap
    // is created and enabled, then dropped again.
    EXPECT_EQ(t.keys().suspended.has_value(), ready);
    // A tap that was dropped is gone from the desktop too.
    EXPECT_EQ(t.keys().taps.size(), ready ? 1u : 0u);

    // Stopping removes everything and gives the shortcuts back.
    t.post({{"session", 2}, {"active", false}});
    EXPECT_FALSE(t.shell_->earlyTap);
    EXPECT_FALSE(t.keys().suspended);
    EXPECT_TRUE(t.keys().taps.empty());
    EXPECT_TRUE(t.keys().monitors.empty());
    EXPECT_EQ(t.shell_->tapKind, "local");
  }
}

// Both routes give the same single chord; only the source label differs. With the tap present,
// "system-event" shows that it took the event before the window monitor.
TEST_F(CaptureTest, KeysReachThePageThroughTheTapOrTheWindow) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "tap" : "window only");
    CaptureHarness t;
    t.app_.keys.trusted = trusted;
    t.startWithPage();
    t.record(1);
    t.takeCalls();
    // Control alone is held back without a page call; Space completes "Ctrl+Space", and both
    // releases are swallowed as well.
    EXPECT_TRUE(t.keys().type(flags(leftCtrl, flag::control | 0x1)));
    EXPECT_TRUE(t.keys().type(down(space, flag::control | 0x1)));
    EXPECT_TRUE(t.keys().type(up(space, flag::control | 0x1)));
    EXPECT_TRUE(t.keys().type(flags(leftCtrl, 0)));
    EXPECT_EQ(t.takeCalls(), std::vector<std::string>{t.chordCall("Ctrl+Space", 1, trusted ? "system-event" : "app-window")});
  }
}

TEST_F(CaptureTest, TheTapLeavesKeysAloneWhileAnotherApplicationIsInFront) {
  app_.keys.trusted = true;
  startWithPage();
  record(1);
  takeCalls();
  // The window still has focus and the application still counts as active, so this isolates the
  // front-application test in tapEvent.
  app_.frontmost = {false, {"firefox"}};
  // The tap passes it on; the window's monitor still records it.
  EXPECT_TRUE(keys().type(down(keyK)));
  EXPECT_EQ(takeCalls(), std::vector<std::string>{chordCall("K", 1, "app-window")});
}

TEST_F(CaptureTest, OnlyTheFirstChordOfASessionReachesThePage) {
  startWithPage();
  record(7);
  takeCalls();
  EXPECT_TRUE(keys().type(down(keyK)));
  EXPECT_TRUE(keys().type(up(keyK)));
  // Q is still held back, yet no second call follows, since submittedSession is already 7.
  EXPECT_TRUE(keys().type(down(keyQ)));
  EXPECT_EQ(takeCalls(), std::vector<std::string>{chordCall("K", 7, "app-window")});
  // The page holds its chord: no "inactive" for it, and no new capture.
  unfocusWindow();
  focusWindow();
  // Neither change of focus produces a call: captureStatus withholds "inactive" for a submitted
  // session, and startRecordingIfFocused returns before it installs a monitor.
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_FALSE(shell_->recordMonitor);
  EXPECT_EQ(shell_->submittedSession, 7);
}

TEST_F(CaptureTest, KeysOutsideTheRecordersBusinessPassUntouched) {
  startWithPage();
  record(1);
  takeCalls();
  EXPECT_FALSE(keys().type({.type = 1, .keyCode = keyK}));
  // A release whose press the recorder never saw is not held back, so a key pressed before
  // recording began still comes up for the desktop.
  EXPECT_FALSE(keys().type(up(keyK)));
  EXPECT_TRUE(takeCalls().empty());
}

// Follows one press of the Globe key: the reader's down edge gives "armed", the window's event for
// the same press adds nothing, and the up edge gives the chord "Fn".
TEST_F(CaptureTest, TheGlobeKeyAloneIsArmedThenRecordedAndItsReleaseKeptFromTheDesktop) {
  keyboards_.keyboards = {{1}};
  startWithPage();
  record(4);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("local", 4, "local", true)});
  // The window's own Fn events for the same press, where the desktop
  // passes them on, meet the reader's edges in the recorder.
  keyboards_.globe(1, true);
  EXPECT_TRUE(shell_->physicalGlobeDown);
  EXPECT_TRUE(keys().type(flags(fn, flag::function)));
  keyboards_.globe(1, false);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{fnCall("armed", 4, "physical-globe"),
                                                   chordCall("Fn", 4, "physical-globe")}));
  // The release that follows the chord is not the recorder's business, but
  // it is kept from the desktop.
  EXPECT_TRUE(keys().type(flags(fn, 0)));
  // After a chord, filter makes its exception just for the Fn key code; another key's release
  // still passes.
  EXPECT_FALSE(keys().type(up(keyK)));
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(CaptureTest, TheGlobeReaderNeedsReadableKeyboards) {
  keyboards_.keyboards = {{1, false}, {2, true, 0x342D, 0xE58F}};
  startWithPage();
  record(1);
  // The product keyboard is never read; the other one may not be.
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("local", 1, "local", false, true)});
  EXPECT_TRUE(keyboards_.opened.empty());
}

TEST_F(CaptureTest, ALostTapFallsBackToTheWindowAndForgetsTheGesture) {
  app_.keys.trusted = true;
  startWithPage();
  record(2);
  takeCalls();
  EXPECT_TRUE(keys().type(flags(leftCtrl, flag::control | 0x1)));
  // The tap is lost while Ctrl is held: had the recorder kept it, the next press would not come
  // out as plain "K".
  keys().disableTaps();
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("local", 2)});
  EXPECT_FALSE(keys().suspended);
  EXPECT_TRUE(keys().taps.empty());
  EXPECT_TRUE(shell_->recorder.held().empty());
  // The monitor carries on with a fresh gesture.
  EXPECT_TRUE(keys().type(down(keyK)));
  EXPECT_EQ(takeCalls(), std::vector<std::string>{chordCall("K", 2, "app-window")});
}

TEST_F(CaptureTest, TheTapCountsOnlyWhileTheDesktopHoldsItsShortcutsBack) {
  // A compositor that answers later, as one asking its user does.
  app_.keys.trusted = true;
  app_.keys.hotKeysHeld = false;
  startWithPage();
  record(2);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("local", 2)});
  EXPECT_FALSE(shell_->earlyTap);
  EXPECT_TRUE(keys().taps.empty());
  // Asked, and still asking: keys come through the window meanwhile.
  EXPECT_TRUE(keys().suspended);
  EXPECT_TRUE(keys().type(down(keyK)));
  EXPECT_EQ(takeCalls(), std::vector<std::string>{chordCall("K", 2, "app-window")});

  record(3);
  takeCalls();
  keys().holdHotKeys(true);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("ready", 3, "session")});
  EXPECT_TRUE(keys().type(flags(leftCtrl, flag::control | 0x1)));
  // Withdrawn mid-gesture: the half-recorded chord is forgotten and the
  // page is told capture is the window's again.
  keys().holdHotKeys(false);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("local", 3)});
  EXPECT_FALSE(keys().suspended);
  EXPECT_TRUE(keys().taps.empty());
  EXPECT_TRUE(shell_->recorder.held().empty());
  EXPECT_TRUE(keys().type(down(keyQ)));
  EXPECT_EQ(takeCalls(), std::vector<std::string>{chordCall("Q", 3, "app-window")});
  // Its word after the recording changes nothing.
  keys().holdHotKeys(true);
  EXPECT_TRUE(takeCalls().empty());
}

// Names are matched without regard to case and one hit suffices, so the uppercase row records Fn
// while an empty list does not.
TEST_F(CaptureTest, FocusLostToTheGlobesOwnPopupRecordsFn) {
  struct Case {
    std::vector<std::string> front;
    bool recordsFn;
  };
  const Case cases[] = {
      {{"ibus-ui-emojier", "Ibus-ui-emojier"}, true},
      {{"IBUS-EXTENSION-GTK3"}, true},
      {{"gnome-characters", "org.gnome.Characters"}, true},
      {{"kcharselect"}, true},
      {{"com.apple.CharacterPaletteIM"}, true},
      {{"firefox", "Firefox"}, false},
      {{}, false},  // the desktop does not say
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front.empty() ? "unknown" : c.front[0]);
    CaptureHarness t;
    t.keyboards_.keyboards = {{1}};
    t.startWithPage();
    t.record(6);
    t.keyboards_.globe(1, true);
    t.takeCalls();
    // Set before the focus goes, because lostRecordingFocus reads the front application at that
    // moment.
    t.app_.frontmost = {false, c.front};
    t.unfocusWindow();
    std::vector<std::string> expected;
    // Exactly one call is expected: a recorded "Fn" marks the session submitted, which silences
    // the "inactive" that pausing would send.
    if (c.recordsFn) expected.push_back(t.chordCall("Fn", 6, "physical-globe"));
    if (!c.recordsFn) expected.push_back(t.statusCall("inactive", 6));
    EXPECT_EQ(t.takeCalls(), expected);
    EXPECT_FALSE(t.shell_->globeInput);
  }
}

TEST_F(CaptureTest, GlobeEdgesWhileAnotherApplicationIsInFrontAreIgnored) {
  keyboards_.keyboards = {{1}};
  startWithPage();
  record(1);
  takeCalls();
  // Makes editorHasFocus false, so globeEdge returns before it stores the edge; the recorder is
  // not told either.
  app_.active = false;  // the window is still key, but not in front
  keyboards_.globe(1, true);
  EXPECT_FALSE(shell_->physicalGlobeDown);
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(CaptureTest, PausingStopsTheGlobeReader) {
  keyboards_.keyboards = {{1}};
  startWithPage();
  record(4);
  keyboards_.globe(1, true);
  takeCalls();
  // Called directly, not through lostRecordingFocus, so the held Globe key yields no chord and the
  // pause is reported as "inactive".
  shell_->pauseRecording();
  EXPECT_TRUE(keyboards_.opened.empty());
  EXPECT_FALSE(shell_->globeInput);
  EXPECT_FALSE(shell_->physicalGlobeDown);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{statusCall("inactive", 4)});
}

}  // namespace
}  // namespace velto::shell
