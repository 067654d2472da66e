// The real desktop app on a private Xvfb display with WebKitGTK, against
// small scripted services and against the real velto-core.
#include "tests/desktop/desktop_fixture.h"

namespace {

using namespace velto::desktop_test;
using namespace std::chrono_literals;

const std::string goodLine = "echo 'http://127.0.0.1:9/#token=0123456789abcdef'";

TEST_F(DesktopApp, InterfaceSelfTestPrintsOneVerdictForEveryServiceFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> service;  // none: no executable at all
  };
  const Case cases[] = {
      {"bad first line", "echo 'http://localhost:9/#token=0123456789abcdef'; exec sleep 60"},
      {"six-character token", "echo 'http://127.0.0.1:9/#token=abcdef'; exec sleep 60"},
      {"exit 3", "exit 3"},
      {"killed by a signal", "kill -KILL $$"},
      {"launch failure", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(contents_ / "Helpers" / "velto-core");
    if (c.service) scriptedService(*c.service);
    auto app = launch({"--ui-test"}, true);
    auto status = app->wait(60s);
    ASSERT_TRUE(status) << err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(out(), "{\"ui\":false}\n");
    EXPECT_EQ(countOf(err(), "alert shown"), 0);
  }
}

TEST_F(DesktopApp, StartupTimeoutAfterThirtySeconds) {
  scriptedService("exec sleep 120");
  auto started = std::chrono::steady_clock::now();
  auto app = launch({"--ui-test"}, true);
  auto status = app->wait(60s);
  ASSERT_TRUE(status);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  EXPECT_EQ(out(), "{\"ui\":false}\n");
}

TEST_F(DesktopApp, CleanServiceExitAfterAGoodLineQuitsQuietly) {
  scriptedService(goodLine + "; exit 0");
  auto app = launch({}, false);
  auto status = app->wait(60s);
  ASSERT_TRUE(status) << err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(out(), "");
  EXPECT_EQ(countOf(err(), "alert shown"), 0);
}

TEST_F(DesktopApp, FailureShowsOneAlertAndEndsWhenItIsDismissed) {
  scriptedService("echo 'http://127.0.0.1:9/#token=abcdef'; exec sleep 60");
  auto app = launch({"--background"}, false);
  // With the settings window hidden, the only "Velto" window is the alert.
  std::vector<std::string> windows;
  ASSERT_TRUE(waitFor([&] { return (windows = veltoWindows()).size() == 1; }, 60s)) << err();
  EXPECT_FALSE(app->wait(500ms));
  std::string dismiss = "DISPLAY=" + display_->name() + " xdotool windowfocus " + windows[0] + " key Return";
  ASSERT_EQ(system(dismiss.c_str()), 0);
  auto status = app->wait(10s);
  ASSERT_TRUE(status) << "the alert's button did not end the app";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(countOf(err(), "alert shown"), 1);
  EXPECT_EQ(out(), "");
}

TEST_F(DesktopApp, PassThroughGivesTheServiceStatus) {
  display_.reset();  // no user interface is created
  scriptedService("echo checked; exit 3");
  auto app = launch({"--self-test", "--ui-test"}, true);
  auto status = app->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << *status;
  EXPECT_EQ(out(), "checked\n");

  fs::remove(contents_ / "Helpers" / "velto-core");
  app = launch({"--self-test"}, false);
  status = app->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

TEST_F(DesktopApp, UiTestWithoutNoHardwareShowsTheWindowAndQuitSendsOneSigterm) {
  scriptedService("trap 'echo TERM >> \"$SERVICE_LOG\"; exit 0' TERM\n" + goodLine +
                  "\nwhile :; do sleep 0.1; done");
  auto app = launch({"--ui-test"}, false);
  ASSERT_TRUE(waitFor([&] { return veltoWindows().size() == 1; }, 60s)) << err();
  kill(app->pid, SIGTERM);
  auto status = app->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(waitFor([&] { return readFile(dir_ / "service.log") == "TERM\n"; }, 5s))
      << readFile(dir_ / "service.log");
  EXPECT_EQ(out(), "");
}

TEST_F(DesktopApp, RealServicePageLoadsAndTheServiceEndsWithItsParent) {
  realService();
  auto app = launch({}, false);
  ASSERT_TRUE(waitFor([&] { return countOf(err(), "page load finished: http:127.0.0.1") == 1; }, 60s)) << err();
  EXPECT_EQ(countOf(err(), "page load failed"), 0) << err();
  EXPECT_EQ(veltoWindows().size(), 1u);

  // WebKit's own processes are children of the app too, and start first.
  pid_t service = childRunning(app->pid, contents_ / "Helpers" / "velto-core");
  ASSERT_GT(service, 0);
  kill(app->pid, SIGKILL);
  ASSERT_TRUE(app->wait(10s));
  int status = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  pid_t reaped = 0;
  while ((reaped = waitpid(service, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(reaped, service);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
