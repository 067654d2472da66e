// Native capture end to end: the real app on a private X server with the
// real WebKitGTK, showing a scripted page that logs what it is told. Keys
// are typed through the X server (XTest) as a keyboard would type them.
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "tests/desktop/app_harness.h"
#include "tests/desktop/x_client.h"
#include "tests/recovery/private_display.h"

namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
namespace fs = std::filesystem;

// Logs every call the app makes into the page, and obeys the test's
// commands: post a message to the bridge, add a frame, reload.
const char* const testPage = R"(<!doctype html><html><body><script src="/key_names.js"></script><script>
const log = (entry) => fetch('/log', {method: 'POST', body: JSON.stringify(entry)});
// The page's own names for the keys that reach it, as the settings page
// names them when native capture is off.
document.addEventListener('keydown', (event) => {
  const chord = VeltoKeys.chordOf(event);
  if (chord) log({call: 'page-chord', value: chord});
}, true);
window.veltoMenuChord = (value, session, source) => log({call: 'chord', value, session, source});
window.veltoFnStatus = (value, session) => log({call: 'fn', value, session});
window.veltoCaptureStatus = (status, session, capability) => log({call: 'status', status, session,
  eventTap: capability.eventTap,
  booleans: typeof capability.physicalGlobe === 'boolean' && typeof capability.globePermissionNeeded === 'boolean'});
async function obey() {
  for (;;) {
    let command;
    try { command = await (await fetch('/command')).json(); } catch (e) { return; }
    if (command.post) window.webkit.messageHandlers.recordShortcut.postMessage(command.post);
    if (command.frame) {
      const frame = document.createElement('iframe');
      frame.src = '/frame.html?session=' + command.frame;
      document.body.append(frame);
    }
    if (command.reload) location.reload();
  }
}
log({call: 'loaded'});
obey();
</script></body></html>)";

// A frame of the same origin that tries the bridge itself, and through a
// frame it makes without an address.
const char* const framePage = R"(<!doctype html><html><body><script>
const session = Number(new URLSearchParams(location.search).get('session'));
const handlers = window.webkit && window.webkit.messageHandlers;
if (handlers) handlers.recordShortcut.postMessage({session: session, active: true});
const blank = document.createElement('iframe');
document.body.append(blank);
let blankHandlers;
try { blankHandlers = blank.contentWindow.webkit.messageHandlers; } catch (e) {}
if (blankHandlers) blankHandlers.recordShortcut.postMessage({session: session, active: true});
fetch('/log', {method: 'POST', body: JSON.stringify({call: 'frame', session: session,
  reachable: !!handlers, blankReachable: !!blankHandlers})});
</script></body></html>)";

class NativeCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    bundle_.scriptedService("echo '" + page_.entryLine() + "'\nexec sleep 600");
    app_ = bundle_.launch({}, display_.name(), false);
    ASSERT_TRUE(keyboard_.open());
    ASSERT_TRUE(page_.awaitLog("\"loaded\"", 60s)) << bundle_.err();
  }

  void post(const std::string& message) { page_.command("{\"post\":" + message + "}"); }
  std::optional<std::string> status(const std::string& status, int session) {
    return page_.awaitLog("\"status\":\"" + status + "\",\"session\":" + std::to_string(session) + ",", 20s);
  }
  // Starts recording session N and waits until capture runs.
  std::optional<std::string> record(int session, const std::string& expected) {
    post("{\"session\":" + std::to_string(session) + ",\"active\":true}");
    return status(expected, session);
  }
  std::optional<std::string> chord(const std::string& text, int session, const std::string& source) {
    return page_.awaitLog("{\"call\":\"chord\",\"value\":\"" + text + "\",\"session\":" + std::to_string(session) +
                              ",\"source\":\"" + source + "\"}",
                          20s);
  }

  PageServer page_{{{"/", testPage}, {"/frame.html", framePage}, {"/key_names.js", readFile(VELTO_KEY_NAMES_JS)}}};
  PrivateDisplay display_;
  AppBundle bundle_;
  XClient keyboard_{display_.name()};
  std::unique_ptr<Spawned> app_;
};

TEST_F(NativeCapture, SystemShortcutsMediaKeysAndSideKeysArriveThroughTheGrab) {
  struct Case {
    std::vector<unsigned> keys;
    const char* chord;
  };
  const Case cases[] = {
      {{KEY_LEFTCTRL, KEY_LEFTALT, KEY_T}, "Ctrl+Alt+T"},
      {{KEY_LEFTMETA, KEY_SPACE}, "Primary+Space"},
      {{KEY_PLAYPAUSE}, "MediaPlayPause"},
      {{KEY_RIGHTCTRL, KEY_RIGHTSHIFT, KEY_K}, "RightCtrl+RightShift+K"},
  };
  int session = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chord);
    auto ready = record(session, "ready");
    ASSERT_TRUE(ready) << bundle_.err();
    EXPECT_NE(ready->find("\"eventTap\":\"session\",\"booleans\":true"), std::string::npos) << *ready;
    // The app holds the keyboard: nobody else can have it.
    EXPECT_FALSE(keyboard_.keyboardIsFree());
    keyboard_.chord(c.keys);
    EXPECT_TRUE(chord(c.chord, session, "system-event")) << testing::PrintToString(page_.logs());
    ++session;
  }
  // Stopped, the keyboard is given back.
  post("{\"session\":" + std::to_string(session) + ",\"active\":false}");
  EXPECT_TRUE(waitFor([&] { return keyboard_.keyboardIsFree(); }, 10s));

  // So it is when the app quits while it records.
  ASSERT_TRUE(record(++session, "ready"));
  EXPECT_FALSE(keyboard_.keyboardIsFree());
  kill(app_->pid, SIGTERM);
  EXPECT_TRUE(app_->wait(10s));
  EXPECT_TRUE(keyboard_.keyboardIsFree());
}

TEST_F(NativeCapture, ClosingTheWindowGivesTheKeyboardBack) {
  ASSERT_TRUE(record(1, "ready")) << bundle_.err();
  EXPECT_FALSE(keyboard_.keyboardIsFree());
  ASSERT_TRUE(keyboard_.closeWindow("Velto"));
  EXPECT_TRUE(status("inactive", 1));
  EXPECT_TRUE(waitFor([&] { return keyboard_.keyboardIsFree(); }, 10s));
}

TEST_F(NativeCapture, WhenTheGrabIsTakenAwayKeysComeThroughTheWindow) {
  ASSERT_TRUE(record(1, "ready")) << bundle_.err();
  // Opening the app's own menu takes the keyboard for the menu; once it
  // is closed, the tap is gone.
  ASSERT_TRUE(keyboard_.click("Velto", 20, 10));
  std::this_thread::sleep_for(300ms);
  keyboard_.chord({KEY_ESC});
  auto local = status("local", 1);
  ASSERT_TRUE(local) << testing::PrintToString(page_.logs());
  EXPECT_NE(local->find("\"eventTap\":\"local\""), std::string::npos) << *local;
  keyboard_.chord({KEY_LEFTCTRL, KEY_Q});
  EXPECT_TRUE(chord("Ctrl+Q", 1, "app-window")) << testing::PrintToString(page_.logs());
}

TEST_F(NativeCapture, AnotherWindowTakingTheFocusEndsCaptureAndKeepsItsKeys) {
  ASSERT_TRUE(record(1, "ready")) << bundle_.err();
  // Focus taken straight from the X server: GTK, blind behind its grab,
  // still calls the window active.
  ASSERT_TRUE(keyboard_.takeFocus());
  EXPECT_TRUE(status("inactive", 1)) << testing::PrintToString(page_.logs());
  EXPECT_TRUE(waitFor([&] { return keyboard_.keyboardIsFree(); }, 10s));
  keyboard_.chord({KEY_LEFTCTRL, KEY_Q});
  std::this_thread::sleep_for(500ms);
  for (const auto& line : page_.logs()) EXPECT_EQ(line.find("\"chord\""), std::string::npos) << line;
  // Back in the window, capture runs again for the same session.
  auto readyCount = [&] {
    int n = 0;
    for (const auto& line : page_.logs()) n += line.find("\"status\":\"ready\",\"session\":1,") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(keyboard_.focus("Velto"));
  EXPECT_TRUE(waitFor([&] { return readyCount() == 2; }, 10s)) << testing::PrintToString(page_.logs());
  keyboard_.chord({KEY_LEFTCTRL, KEY_Q});
  EXPECT_TRUE(chord("Ctrl+Q", 1, "system-event")) << testing::PrintToString(page_.logs());
}

TEST_F(NativeCapture, ThePagesOwnKeysAreNamedAsTheRecorderNamesThem) {
  // Native capture off: real keys through the X server reach the web view,
  // and the page's names must be the recorder's (SystemShortcuts... above).
  struct Case {
    std::vector<unsigned> keys;
    const char* chord;
  };
  const Case cases[] = {
      {{KEY_LEFTMETA, KEY_K}, "Primary+K"},
      {{KEY_RIGHTCTRL, KEY_K}, "RightCtrl+K"},
      {{KEY_RIGHTCTRL, KEY_RIGHTSHIFT, KEY_K}, "RightCtrl+RightShift+K"},
      {{KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_K}, "LeftCtrl+RightCtrl+K"},
      {{KEY_RIGHTALT, KEY_K}, "RightAlt+K"},
      {{KEY_LEFTCTRL, KEY_LEFTALT, KEY_T}, "Ctrl+Alt+T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chord);
    keyboard_.chord(c.keys);
    EXPECT_TRUE(page_.awaitLog("{\"call\":\"page-chord\",\"value\":\"" + std::string(c.chord) + "\"}", 10s))
        << testing::PrintToString(page_.logs());
  }
}

TEST_F(NativeCapture, OnlyTheMainFrameIsHeard) {
  page_.command("{\"frame\":20}");
  auto frame = page_.awaitLog("\"call\":\"frame\"", 20s);
  ASSERT_TRUE(frame) << bundle_.err();
  EXPECT_NE(frame->find("\"reachable\":false,\"blankReachable\":false"), std::string::npos) << *frame;
  // The frame's post, had it got through, would be answered by now.
  std::this_thread::sleep_for(500ms);
  for (const auto& line : page_.logs()) EXPECT_EQ(line.find("\"status\",\"session\":20,"), std::string::npos) << line;
  // The same message from the main frame is obeyed.
  EXPECT_TRUE(record(20, "ready"));
}

TEST_F(NativeCapture, APageStartingAgainAfterAReloadMustGoOnCounting) {
  ASSERT_TRUE(record(30, "ready")) << bundle_.err();
  page_.command("{\"reload\":true}");
  // The reload stops capture for the old page.
  ASSERT_TRUE(waitFor([&] { return countOf(testing::PrintToString(page_.logs()), "loaded") == 2; }, 20s));
  EXPECT_TRUE(waitFor([&] { return keyboard_.keyboardIsFree(); }, 10s));
  post("{\"session\":25,\"active\":true}");
  EXPECT_TRUE(record(31, "ready"));
  for (const auto& line : page_.logs()) EXPECT_EQ(line.find("\"session\":25,"), std::string::npos) << line;
}

// The real settings page: a dialog opened over the recorder gets the keys.
// The clicks are at the page's own places in its 940 x 730 window.
TEST(RecorderDialog, OpeningTheSettingsOverTheRecorderStopsCaptureAndResumesNothing) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  PrivateDisplay display;
  AppBundle bundle;
  bundle.realService();
  XClient keyboard(display.name());
  ASSERT_TRUE(keyboard.open());
  auto app = bundle.launch({}, display.name(), false);
  const fs::path settings = bundle.dir() / "settings.json";
  ASSERT_TRUE(waitFor([&] { return bundle.err().find("page load finished: http:127.0.0.1") != std::string::npos; }, 60s))
      << bundle.err();
  // The page's first layout, then one click on the first control of the
  // bottom row starts recording. The keyboard is looked at only once the
  // app has had time to take it: a look is a grab, which the app's own
  // would fail against.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(keyboard.click("Velto", 222, 670));
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(keyboard.keyboardIsFree()) << bundle.err();
  ASSERT_TRUE(keyboard.click("Velto", 285, 491));  // 更多选项
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(keyboard.click("Velto", 468, 507));  // 录制权限…
  EXPECT_TRUE(waitFor([&] { return keyboard.keyboardIsFree(); }, 10s));
  // Keys that work the dialog are not a binding.
  keyboard.chord({KEY_TAB});
  keyboard.chord({KEY_W});
  keyboard.chord({KEY_ESC});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(keyboard.keyboardIsFree());
  keyboard.chord({KEY_Q});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readFile(settings).find("\"k5\""), std::string::npos) << readFile(settings);
}

}  // namespace
