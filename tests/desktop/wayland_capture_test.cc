// Native capture and the interface self-test on Wayland: the real app on a
// headless sway, keys typed through the compositor's virtual keyboard with
// a US keymap. What counts is the compositor's own word on its shortcuts.
#include <linux/input-event-codes.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/desktop/app_harness.h"
#include "tests/desktop/wayland_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::testing;

const char* const testPage = R"(<!doctype html><html><body><script>
const log = (entry) => fetch('/log', {method: 'POST', body: JSON.stringify(entry)});
window.veltoMenuChord = (value, session, source) => log({call: 'chord', value, session, source});
window.veltoFnStatus = (value, session) => log({call: 'fn', value, session});
window.veltoCaptureStatus = (status, session, capability) =>
  log({call: 'status', status, session, eventTap: capability.eventTap});
async function obey() {
  for (;;) {
    let command;
    try { command = await (await fetch('/command')).json(); } catch (e) { return; }
    if (command.post) window.webkit.messageHandlers.recordShortcut.postMessage(command.post);
  }
}
log({call: 'loaded'});
obey();
</script></body></html>)";

std::vector<std::string> waylandEnvironment(AppBundle& bundle, const std::string& display, bool noHardware) {
  auto env = bundle.environment(std::nullopt, noHardware);
  env.push_back("WAYLAND_DISPLAY=" + display);
  env.push_back("GDK_BACKEND=wayland");
  return env;
}

class WaylandCapture : public ::testing::Test {
 protected:
  // A sway whose seat honours shortcut inhibitors or refuses them.
  void start(bool inhibitorsAllowed) {
    // The compositor's shortcut the tests try: it leaves a file when it
    // acts.
    sway_ = std::make_unique<HeadlessSway>(std::string("seat * shortcuts_inhibitor ") +
                                           (inhibitorsAllowed ? "enable" : "disable") + "\n" +
                                           "bindsym Ctrl+Alt+t exec touch /tmp/velto-sway-terminal-" +
                                           std::to_string(getpid()));
    ASSERT_FALSE(sway_->display().empty()) << sway_->log();
    terminal_ = "/tmp/velto-sway-terminal-" + std::to_string(getpid());
    fs::remove(terminal_);
    bundle_.scriptedService("echo '" + page_.entryLine() + "'\nexec sleep 600");
    app_ = std::make_unique<Spawned>(std::vector<std::string>{(bundle_.contents() / "bin" / "velto").string()},
                                     waylandEnvironment(bundle_, sway_->display(), false), bundle_.dir() / "out",
                                     bundle_.dir() / "err");
    ASSERT_TRUE(page_.awaitLog("\"loaded\"", 60s)) << bundle_.err();
    keyboard_ = std::make_unique<VirtualKeyboard>(sway_->display());
    ASSERT_TRUE(keyboard_->open());
  }
  void TearDown() override { fs::remove(terminal_); }

  void post(const std::string& message) { page_.command("{\"post\":" + message + "}"); }
  std::optional<std::string> status(const std::string& status, int session, std::chrono::milliseconds limit = 20s) {
    return page_.awaitLog("\"status\":\"" + status + "\",\"session\":" + std::to_string(session) + ",", limit);
  }
  void record(int session) { post("{\"session\":" + std::to_string(session) + ",\"active\":true}"); }
  std::optional<std::string> chord(const std::string& text, int session, const std::string& source) {
    return page_.awaitLog("{\"call\":\"chord\",\"value\":\"" + text + "\",\"session\":" + std::to_string(session) +
                              ",\"source\":\"" + source + "\"}",
                          20s);
  }
  std::string logs() { return ::testing::PrintToString(page_.logs()); }

  PageServer page_{{{"/", testPage}}};
  AppBundle bundle_;
  std::unique_ptr<HeadlessSway> sway_;
  std::unique_ptr<Spawned> app_;
  std::unique_ptr<VirtualKeyboard> keyboard_;
  fs::path terminal_;
};

TEST_F(WaylandCapture, ChordsTheCompositorHoldsBackAreRecordedAndFocusLossPauses) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  record(1);
  auto ready = status("ready", 1);
  ASSERT_TRUE(ready) << logs() << bundle_.err() << sway_->log();
  EXPECT_NE(ready->find("\"eventTap\":\"session\""), std::string::npos) << *ready;
  keyboard_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_T});
  EXPECT_TRUE(chord("Ctrl+Alt+T", 1, "system-event")) << logs();
  EXPECT_FALSE(fs::exists(terminal_));

  // Another workspace takes the focus: capture pauses, and resumes with the
  // compositor's word asked for again once the window is back.
  record(2);
  ASSERT_TRUE(status("ready", 2)) << logs();
  ASSERT_TRUE(sway_->command({"workspace", "2"}));
  EXPECT_TRUE(status("inactive", 2)) << logs();
  ASSERT_TRUE(sway_->command({"workspace", "1"}));
  EXPECT_TRUE(waitFor([&] { return countOf(logs(), "\\\"status\\\":\\\"ready\\\",\\\"session\\\":2,") >= 2; }, 20s))
      << logs();
}

TEST_F(WaylandCapture, ARefusedInhibitorIsReportedAsTheWindowsCapture) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  record(1);
  auto local = status("local", 1);
  ASSERT_TRUE(local) << logs() << bundle_.err();
  EXPECT_NE(local->find("\"eventTap\":\"local\""), std::string::npos) << *local;
  // The compositor keeps its shortcut, and says so by acting on it.
  keyboard_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_T});
  EXPECT_TRUE(waitFor([&] { return fs::exists(terminal_); }, 10s)) << sway_->log();
  EXPECT_FALSE(status("ready", 1, 500ms)) << logs();
  // Keys it does not want still come through the window.
  record(2);
  ASSERT_TRUE(status("local", 2)) << logs();
  keyboard_->chord({KEY_LEFTCTRL, KEY_K});
  EXPECT_TRUE(chord("Ctrl+K", 2, "app-window")) << logs();
}

TEST(MutterCapture, ChordsTheCompositorHoldsBackAreRecorded) {
  HeadlessMutter mutter;
  ASSERT_FALSE(mutter.display().empty()) << mutter.log();
  // The keyboard first: the window becomes active only on a seat with one.
  MutterKeyboard keyboard(mutter.bus());
  ASSERT_TRUE(keyboard.open()) << mutter.log();
  // Its device comes with its first key.
  keyboard.chord({KEY_LEFTSHIFT});
  PageServer page(std::vector<std::pair<std::string, std::string>>{{"/", testPage}});
  AppBundle bundle;
  bundle.scriptedService("echo '" + page.entryLine() + "'\nexec sleep 600");
  Spawned app({(bundle.contents() / "bin" / "velto").string()}, waylandEnvironment(bundle, mutter.display(), false),
              bundle.dir() / "out", bundle.dir() / "err");
  ASSERT_TRUE(page.awaitLog("\"loaded\"", 60s)) << bundle.err();
  page.command("{\"post\":{\"session\":1,\"active\":true}}");
  // mutter alone (no shell to ask the user) grants the inhibitor.
  auto ready = page.awaitLog("\"status\":\"ready\",\"session\":1,", 20s);
  ASSERT_TRUE(ready) << ::testing::PrintToString(page.logs()) << mutter.log();
  EXPECT_NE(ready->find("\"eventTap\":\"session\""), std::string::npos) << *ready;
  // Alt+Tab is mutter's own: held back, it is recorded.
  keyboard.chord({KEY_LEFTALT, KEY_TAB});
  EXPECT_TRUE(page.awaitLog("{\"call\":\"chord\",\"value\":\"Alt+Tab\",\"session\":1,\"source\":\"system-event\"}", 20s))
      << ::testing::PrintToString(page.logs());
}

// The interface self-test on a compositor: passes, with its one verdict.
template <typename Compositor>
void selfTestPassesOn(const Compositor& compositor, std::vector<std::string> args) {
  ASSERT_FALSE(compositor.display().empty()) << compositor.log();
  AppBundle bundle;
  bundle.realService();
  args.insert(args.begin(), {(bundle.contents() / "bin" / "velto").string(), "--ui-test"});
  Spawned app(args, waylandEnvironment(bundle, compositor.display(), true), bundle.dir() / "out", bundle.dir() / "err");
  auto status = app.wait(120s);
  ASSERT_TRUE(status) << bundle.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << bundle.out() << bundle.err();
  auto receipt = nlohmann::json::parse(bundle.out(), nullptr, false);
  EXPECT_EQ(receipt.value("ui", false), true) << bundle.out();
  EXPECT_EQ(receipt.value("reset", false), true) << bundle.out();
  if (args.size() > 2) {
    EXPECT_EQ(receipt.value("afterResetFn", false), true) << bundle.out();
  }
}

TEST(WaylandSelfTest, PassesOnSwayWithNativeKeys) {
  HeadlessSway sway("");
  // The window becomes active only on a seat with a keyboard.
  VirtualKeyboard keyboard(sway.display());
  ASSERT_TRUE(keyboard.open());
  selfTestPassesOn(sway, {"--test-window-fn"});
}

TEST(WaylandSelfTest, PassesOnMutter) { selfTestPassesOn(HeadlessMutter(), {}); }

}  // namespace
