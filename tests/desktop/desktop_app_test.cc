// The real desktop app on a private Xvfb display with WebKitGTK, against
// small scripted services and against the real velto-core.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/desktop/app_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::testing;

// Runs the built app against a service whose behaviour each test chooses, and judges it from
// outside by exit status, printed output, logged messages and visible windows. A test installs the
// service, launches the app and then polls with a limit, because the app starts in its own time.
// The launched app is a local of the test body, so it is killed before the fixture drops the
// display and then removes the bundle it ran from.
class DesktopApp : public ::testing::Test {
 protected:
  // The service of a killed app is handed to this process, which can
  // then see how it ended.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void scriptedService(const std::string& body) { bundle_.scriptedService(body); }
  void realService() { bundle_.realService(); }
  std::unique_ptr<Spawned> launch(std::vector<std::string> args, bool noHardware) {
    // Once a test has dropped the display, the app is started with no DISPLAY variable at all.
    return bundle_.launch(std::move(args), display_ ? std::optional(display_->name()) : std::nullopt, noHardware);
  }
  std::string out() { return bundle_.out(); }
  std::string err() { return bundle_.err(); }

  // The ids of visible top-level windows titled "Velto".
  std::vector<std::string> veltoWindows() {
    // The anchors make the title match exactly, so windows that merely contain the word are left
    // out. This needs the display to be still there.
    std::string command = "DISPLAY=" + display_->name() + " xdotool search --onlyvisible --name '^Velto$' 2>/dev/null";
    std::vector<std::string> ids;
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[64];
      while (fgets(line, sizeof line, p)) ids.emplace_back(line, strcspn(line, "\n"));
      pclose(p);
    }
    return ids;
  }

  // The child of `parent` that runs `program`, or 0.
  static pid_t childRunning(pid_t parent, const fs::path& program) {
    // The kernel lists the child pids separated by spaces. If the parent has gone, the text is
    // empty and the result is 0.
    std::istringstream children(readFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                         "/children"));
    for (pid_t child = 0; children >> child;) {
      std::error_code ec;
      // The exe link holds a resolved path, so the wanted path is resolved as well. With the error
      // code, a child that has just exited gives an empty path and no match instead of an
      // exception.
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == fs::weakly_canonical(program)) return child;
    }
    return 0;
  }

  AppBundle bundle_;
  std::optional<PrivateDisplay> display_{std::in_place, PrivateDisplay::Lifetime::untilDropped};
};

// A first line the app accepts. The refused lines in the tests below differ from it in the host
// name or in a token of six characters instead of sixteen.
const std::string goodLine = "echo 'http://127.0.0.1:9/#token=0123456789abcdef'";

TEST_F(DesktopApp, InterfaceSelfTestPrintsOneVerdictForEveryServiceFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> service;  // none: no executable at all
  };
  // The two bad lines come from services that stay alive, so it is the line and not an exit that
  // fails. exec puts sleep in the shell's place, leaving a single process to end.
  const Case cases[] = {
      {"bad first line", "echo 'http://localhost:9/#token=0123456789abcdef'; exec sleep 60"},
      {"six-character token", "echo 'http://127.0.0.1:9/#token=abcdef'; exec sleep 60"},
      {"exit 3", "exit 3"},
      {"killed by a signal", "kill -KILL $$"},
      {"launch failure", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the launch failure case would still find the script of the case before it.
    fs::remove(bundle_.contents() / "Helpers" / "velto-core");
    if (c.service) scriptedService(*c.service);
    auto app = launch({"--ui-test"}, true);
    auto status = app->wait(60s);
    ASSERT_TRUE(status) << err();
    // WIFEXITED comes first, so an app killed by a signal does not pass as one that returned 1.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(out(), "{\"ui\":false}\n") << err();
    EXPECT_EQ(countOf(err(), "alert shown"), 0);
  }
}

TEST_F(DesktopApp, StartupTimeoutAfterThirtySeconds) {
  // The service stays silent for longer than both the app's limit and the 60 s allowed below, so
  // only the app's own timeout can end the run in time.
  scriptedService("exec sleep 120");
  auto started = std::chrono::steady_clock::now();
  auto app = launch({"--ui-test"}, true);
  auto status = app->wait(60s);
  ASSERT_TRUE(status);
  // One second of slack below the thirty; the wait above sets the upper bound.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  EXPECT_EQ(out(), "{\"ui\":false}\n");
}

TEST_F(DesktopApp, CleanServiceExitAfterAGoodLineQuitsQuietly) {
  // Status 0 after a good line is an ordinary end, so the app also returns 0, with no alert and no
  // output.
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
  // The ids are kept from the poll that succeeded, so the window dismissed below is the one that
  // was counted.
  ASSERT_TRUE(waitFor([&] { return (windows = veltoWindows()).size() == 1; }, 60s)) << err();
  // Still running half a second later: the app waits for the alert to be dismissed.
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
  // With both options given, the service's own output and status come through and no interface
  // verdict is printed.
  EXPECT_EQ(out(), "checked\n");

  // With no executable there is no service status to pass on, and the app returns 1.
  fs::remove(bundle_.contents() / "Helpers" / "velto-core");
  app = launch({"--self-test"}, false);
  status = app->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

// The toolkit and the web engine are started with a few variables of their
// own; the service must still get the app's environment as it was given.
TEST_F(DesktopApp, TheServiceGetsTheEnvironmentTheAppWasGiven) {
  // The kernel's record holds the environment as it was when the script started, without the
  // shell's own changes; tr puts each entry on its own line. The rename at the end makes the log
  // appear complete, so the poll for its existence cannot catch half a file.
  scriptedService("tr '\\0' '\\n' < /proc/$$/environ > \"$SERVICE_LOG.tmp\"; mv \"$SERVICE_LOG.tmp\" \"$SERVICE_LOG\"\n" +
                  goodLine + "\nexec sleep 60");
  auto app = launch({}, false);
  ASSERT_TRUE(waitFor([&] { return fs::exists(bundle_.dir() / "service.log"); }, 60s)) << err();
  std::istringstream lines(readFile(bundle_.dir() / "service.log"));
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  // These arguments must match the launch above, since the list is built anew for the comparison.
  auto given = bundle_.environment(display_->name(), false);
  // Order carries no meaning here, but comparing sorted lists still catches an added, missing or
  // doubled variable.
  std::sort(seen.begin(), seen.end());
  std::sort(given.begin(), given.end());
  EXPECT_EQ(seen, given);
}

TEST_F(DesktopApp, UiTestWithoutNoHardwareShowsTheWindowAndQuitSendsOneSigterm) {
  // The log is appended to, so a second signal handled by the trap would leave a second line. The
  // shell runs a trap only after its current command ends, hence the short sleeps.
  scriptedService("trap 'echo TERM >> \"$SERVICE_LOG\"; exit 0' TERM\n" + goodLine +
                  "\nwhile :; do sleep 0.1; done");
  auto app = launch({"--ui-test"}, false);
  ASSERT_TRUE(waitFor([&] { return veltoWindows().size() == 1; }, 60s)) << err();
  kill(app->pid, SIGTERM);
  auto status = app->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Polled, because the service may write its line slightly after the app has ended.
  EXPECT_TRUE(waitFor([&] { return readFile(bundle_.dir() / "service.log") == "TERM\n"; }, 5s))
      << readFile(bundle_.dir() / "service.log");
  EXPECT_EQ(out(), "");
}

TEST_F(DesktopApp, APageThatCannotBeReachedLeavesThePlaceholderAndStartsNoCheck) {
  // A port nobody listens on any more.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 reserves a free port, which getsockname reports; the socket never listens,
  // and closing it leaves a port that refuses connections.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);
  scriptedService("echo 'http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                  "/#token=0123456789abcdef'; exec sleep 60");
  auto app = launch({"--ui-test"}, true);
  ASSERT_TRUE(waitFor([&] { return countOf(err(), "page load failed") == 1; }, 60s)) << err();
  // The placeholder comes back; the engine's error page never loads, so
  // no check of it starts.
  EXPECT_TRUE(waitFor([&] {
    // Only a placeholder load after the failure counts, so the search starts there. While no
    // failure is logged, the position is npos and the second search finds nothing.
    auto failed = err().find("page load failed");
    return err().find("page load finished: about:", failed) != std::string::npos;
  }, 10s)) << err();
  // A finished check would end the app, so two more seconds of running show that none was made.
  EXPECT_FALSE(app->wait(2s));
  EXPECT_EQ(countOf(err(), "page load finished: http"), 0) << err();
  EXPECT_EQ(out(), "");
}

TEST_F(DesktopApp, RealServicePageLoadsAndTheServiceEndsWithItsParent) {
  realService();
  auto app = launch({}, false);
  ASSERT_TRUE(waitFor([&] { return countOf(err(), "page load finished: http:127.0.0.1") == 1; }, 60s)) << err();
  EXPECT_EQ(countOf(err(), "page load failed"), 0) << err();
  EXPECT_EQ(veltoWindows().size(), 1u);

  // WebKit's own processes are children of the app too, and start first.
  pid_t service = childRunning(app->pid, bundle_.contents() / "Helpers" / "velto-core");
  // 0 means not found, and waitpid would take it as any child in this process group.
  ASSERT_GT(service, 0);
  // SIGKILL gives the app no chance to stop its service, so the service has to notice by itself
  // that its parent is gone.
  kill(app->pid, SIGKILL);
  // This comes before the loop below: the service becomes this process's child only when the app
  // dies, and until then waitpid would fail for it.
  ASSERT_TRUE(app->wait(10s));
  int status = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  pid_t reaped = 0;
  while ((reaped = waitpid(service, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  // A result of 0 here means the service was still running when the time ran out.
  ASSERT_EQ(reaped, service);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
