// The interface self-test's driver against a page that answers as the test
// tells it: the verdict for each kind of result, the polling budget, and the
// native key presses.
#include <gtest/gtest.h>

#include "desktop/shell/interface_check_script.h"
#include "desktop/shell/testing/shell_fixture.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;

// Kept apart from the gtest fixture so that table tests can build a fresh shell for each row. A
// shell that has given its verdict is quitting and ignores later answers, so it can't serve a
// second row.
class SelfTestHarness : public testing::ShellHarness {
 public:
  // Brings the shell to its first pending check: the service's line has to be read and turned into
  // `entry` before the page reports that it has loaded. `windowKey` adds the flag that lets the
  // script ask for native key presses.
  void startChecking(bool windowKey) {
    std::vector<std::string> args{"--ui-test"};
    if (windowKey) args.push_back("--test-window-fn");
    start(args, "1");
    serviceWrites(goodLine);
    awaitLine();
    app_.web.url = pageUrl;
    app_.webDelegate->didFinishNavigation();
  }

  // Answers the pending evaluations with `result` until one more is
  // pending than was answered, or the loop has nothing left to do.
  int answerEveryCheck(const nlohmann::json& result) {
    int answered = 0;
    while (!app_.web.evaluations.empty()) {
      app_.web.answerEvaluation(result);
      ++answered;
      // One check interval, so the next poll is already pending when the loop tests again. It also
      // covers the 20 ms readiness interval, and since the next readiness question is asked only
      // after an answer, each pass still answers exactly one.
      loop_.advance(300ms);
    }
    return answered;
  }
};

class SelfTest : public ::testing::Test, public SelfTestHarness {};

TEST_F(SelfTest, EachResultEndsOrContinuesTheCheck) {
  struct Case {
    const char* name;
    bool windowKey;
    std::optional<nlohmann::json> result;
    std::vector<std::string> verdict;  // empty: still polling
  };
  // `ok` has to be the JSON boolean, so the string "true" keeps the check polling, as does a
  // renderer other than the two accepted. The receipt's keys come out in alphabetical order
  // because nlohmann::json sorts them, with `ui` added by the driver.
  const Case cases[] = {
      {"an error", false, nlohmann::json{{"testError", "binding is missing"}}, {"{\"ui\":false}"}},
      {"a key without the flag", false, nlohmann::json{{"postTestKey", "Q"}}, {"{\"ui\":false}"}},
      {"a key the driver does not know", true, nlohmann::json{{"postTestKey", "X"}}, {"{\"ui\":false}"}},
      {"the receipt", false, nlohmann::json{{"ok", true}, {"lcd", "wasm"}, {"board", true}},
       {"{\"board\":true,\"lcd\":\"wasm\",\"ok\":true,\"ui\":true}"}},
      {"a receipt of another renderer", false, nlohmann::json{{"ok", true}, {"lcd", "gpu"}}, {}},
      {"a receipt not ok", false, nlohmann::json{{"ok", "true"}, {"lcd", "javascript"}}, {}},
      {"not finished", false, nlohmann::json(false), {}},
      {"a script that threw", false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfTestHarness t;
    t.startChecking(c.windowKey);
    ASSERT_EQ(t.app_.web.evaluations.size(), 1u);
    EXPECT_EQ(t.app_.web.evaluations[0].first,
              "(" + std::string(interfaceCheckScript) + ")(" + (c.windowKey ? "true" : "false") + ")");
    t.app_.web.answerEvaluation(c.result);
    EXPECT_EQ(t.lines_, c.verdict);
    EXPECT_EQ(t.shell_->quitting, !c.verdict.empty());
    if (c.verdict.empty()) {
      // Stops 1 ms short of the 300 ms check interval to show that the next poll comes neither
      // early nor late.
      t.loop_.advance(299ms);
      EXPECT_TRUE(t.app_.web.evaluations.empty());
      t.loop_.advance(1ms);
      EXPECT_EQ(t.app_.web.evaluations.size(), 1u);
    }
  }
}

TEST_F(SelfTest, OneVerdictWhenTheChainsOfTwoPagesFinish) {
  startChecking(false);
  // The page reloaded: a second chain runs beside the first.
  app_.webDelegate->didFinishNavigation();
  ASSERT_EQ(app_.web.evaluations.size(), 2u);
  const nlohmann::json receipt{{"ok", true}, {"lcd", "javascript"}};
  app_.web.answerEvaluation(receipt);
  // The first receipt wrote the verdict and set `quitting`, so the second chain's callback returns
  // before it looks at its result.
  app_.web.answerEvaluation(receipt);
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"lcd\":\"javascript\",\"ok\":true,\"ui\":true}"});
}

TEST_F(SelfTest, APageThatNeverFinishesFailsAfterSixtyFiveIntervals) {
  startChecking(false);
  const auto started = clock_.uptime();
  // Attempts 0 to 65, each 0.3 s after the one before.
  EXPECT_EQ(answerEveryCheck(false), 66);
  // The failure itself comes after 65 waits, at 19.5 s. The helper advances once more after the
  // last answer, which makes 66 * 0.3 = 19.8 s.
  EXPECT_EQ(clock_.uptime() - started, 66 * 300ms);
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"ui\":false}"});
}

// Walks through both keys in one chain: request, readiness question, native events, a 0.1 s pause,
// then the next check. Readiness needs the page's answer as well as an active app, a key window
// and an installed `recordMonitor`.
TEST_F(SelfTest, AKeyRequestPressesTheKeyNativelyOnceThePageIsReady) {
  startChecking(true);
  // The page is recording, but the hidden window has no focus yet.
  post({{"session", 1}, {"active", true}});
  EXPECT_FALSE(shell_->recordMonitor);
  app_.web.answerEvaluation(nlohmann::json{{"postTestKey", "Q"}});
  EXPECT_EQ(app_.window.alpha, 0.01);
  EXPECT_TRUE(app_.window.ignoresMouse);
  EXPECT_TRUE(app_.window.contentFocused);
  EXPECT_TRUE(app_.window.key);
  // The focus change takes effect on the loop. Until it has run there is no monitor, and a true
  // answer from the page would only lead to another readiness attempt.
  loop_.runDue();
  EXPECT_TRUE(shell_->recordMonitor);

  // Not ready until the page says so.
  ASSERT_EQ(app_.web.evaluations.size(), 1u);
  EXPECT_EQ(app_.web.evaluations[0].first, "document.querySelector('#editor').open && captureStatus === 'local'");
  app_.web.answerEvaluation(false);
  loop_.advance(20ms);
  app_.web.answerEvaluation(true);
  EXPECT_EQ(app_.window.posted, (std::vector<KeyEvent>{{.type = KeyEvent::keyDown, .keyCode = 12},
                                                       {.type = KeyEvent::keyUp, .keyCode = 12}}));
  // After 0.1 s the check goes on, the window still shown.
  loop_.advance(99ms);
  EXPECT_TRUE(app_.web.evaluations.empty());
  loop_.advance(1ms);
  ASSERT_EQ(app_.web.evaluations.size(), 1u);
  EXPECT_TRUE(app_.web.evaluations[0].first.ends_with(")(true)"));
  EXPECT_TRUE(app_.window.visible);

  app_.web.answerEvaluation(nlohmann::json{{"postTestKey", "Fn"}});
  app_.web.answerEvaluation(true);
  // Q took entries 0 and 1. Fn is a modifier, so its press and release are both flag changes, told
  // apart by the function flag being set or clear.
  EXPECT_EQ(app_.window.posted[2], (KeyEvent{.type = KeyEvent::flagsChanged, .keyCode = 63,
                                             .modifierFlags = platform::modifier_flag::function}));
  EXPECT_EQ(app_.window.posted[3], (KeyEvent{.type = KeyEvent::flagsChanged, .keyCode = 63}));
  loop_.advance(100ms);
  // After Fn, the window is ordered out and the application hidden.
  EXPECT_FALSE(app_.window.visible);
  EXPECT_EQ(app_.hides, 1);
  // Hiding the window doesn't end the chain: `done` still runs, so the script can go on to its
  // receipt.
  EXPECT_EQ(app_.web.evaluations.size(), 1u);
}

// Readiness attempts run from 0 to 45: attempt 44 still schedules another, and 45 hides the window
// and fails, which makes 46 answers. No key is posted on the way.
TEST_F(SelfTest, AWindowThatNeverBecomesReadyFails) {
  startChecking(true);
  app_.web.answerEvaluation(nlohmann::json{{"postTestKey", "Q"}});
  // The page answers true, but nothing records: no monitor is installed.
  EXPECT_EQ(answerEveryCheck(true), 46);
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"ui\":false}"});
  EXPECT_FALSE(app_.window.visible);
  EXPECT_TRUE(app_.window.posted.empty());
}

TEST_F(SelfTest, AKeyThatCannotBeMadeFails) {
  startChecking(true);
  post({{"session", 1}, {"active", true}});
  app_.window.failPosting = true;
  app_.web.answerEvaluation(nlohmann::json{{"postTestKey", "Fn"}});
  // Lets the monitor be installed first, so that the failure comes from posting the event and not
  // from a window that isn't ready.
  loop_.runDue();
  app_.web.answerEvaluation(true);
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"ui\":false}"});
}

TEST_F(SelfTest, TheChecksNeedAnIsolatedConfigurationAndAPageOfTheService) {
  config_ = "";
  start({"--ui-test"}, "1");
  serviceWrites(goodLine);
  awaitLine();
  app_.web.url = "about:blank";
  app_.webDelegate->didFinishNavigation();
  EXPECT_TRUE(lines_.empty());
  // Only a page of 127.0.0.1 starts the check, whatever its query holds.
  app_.web.url = "http://127.0.0.1:8080/?q={x}|y";
  // The braces and the bar in the query are characters `parseUrl` refuses, while `parseOrigin`
  // cuts them off unread. The check must start all the same.
  app_.webDelegate->didFinishNavigation();
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"ui\":false}"});
  // The configuration is checked before the script is evaluated, so the page is never asked
  // anything.
  EXPECT_TRUE(app_.web.evaluations.empty());
}

// A clean service exit quietly closes the app in normal use, but in the self-test it leaves the
// check without its page and counts as a failure. Each row must give one failed verdict, its own
// reason on standard error and exit code 1.
TEST_F(SelfTest, EveryEndThatIsNotTheVerdictFailsWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(SelfTestHarness&)> end;
    const char* reason;
  };
  const Case cases[] = {
      {"the service's clean exit", [](SelfTestHarness& t) { t.serviceExits({.exited = true, .code = 0}); },
       "velto: 后台服务已退出。请重新打开桌面助手。\n"},
      {"a signal to the app", [](SelfTestHarness& t) { t.shell_->terminate(); },
       "velto: the interface self-test ended before its verdict\n"},
      {"a check script that never answers",
       [](SelfTestHarness& t) {
         // The 10 s evaluation limit runs from the moment the script was sent, and no virtual time
         // has passed since then.
         t.loop_.advance(9999ms);
         EXPECT_TRUE(t.lines_.empty());
         t.loop_.advance(1ms);
       },
       "velto: 本地设置页未完成加载。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfTestHarness t;
    t.startChecking(false);
    ::testing::internal::CaptureStderr();
    c.end(t);
    t.loop_.runDue();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.reason);
    EXPECT_EQ(t.lines_, std::vector<std::string>{"{\"ui\":false}"});
    EXPECT_EQ(t.shell_->exitCode(), 1);
  }
}

TEST_F(SelfTest, APageThatNeverFinishesLoadingFails) {
  start({"--ui-test"}, "1");
  serviceWrites(goodLine);
  awaitLine();
  // Each new load (the reload after a reset, too) has the same time again.
  loop_.advance(15s);
  // A new load raises the generation, so the first deadline, due at 20 s, finds itself outdated
  // and does nothing.
  shell_->didStartProvisionalNavigation();
  loop_.advance(15s);
  EXPECT_TRUE(lines_.empty());
  // 35 s in all: the second load began at 15 s and has its own 20 s. The 30 s startup timeout
  // passed silently because `entry` was already set.
  loop_.advance(5s);
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"ui\":false}"});
}

TEST_F(SelfTest, OneVerdictOnlyWhenTheAppIsStoppedAfterIt) {
  startChecking(false);
  app_.web.answerEvaluation(nlohmann::json{{"ok", true}, {"lcd", "wasm"}});
  shell_->terminate();
  // The service ending after the verdict is expected: `quitting` makes the exit handler return
  // before it can report a failure, so the exit code stays 0.
  serviceExits({.exited = true, .code = 0});
  loop_.runDue();
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"lcd\":\"wasm\",\"ok\":true,\"ui\":true}"});
  EXPECT_EQ(shell_->exitCode(), 0);
}

TEST_F(SelfTest, TheWindowKeepsNoSizeOfItsOwn) {
  start({"--ui-test", "--test-window-fn"}, "1");
  EXPECT_EQ(app_.window.settings.autosaveName, "");
  // A second shell started without the self-test arguments, for comparison with normal use.
  SelfTestHarness normal;
  normal.start();
  EXPECT_EQ(normal.app_.window.settings.autosaveName, "R63DesktopSettings");
}

}  // namespace
}  // namespace velto::shell
