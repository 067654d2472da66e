// The interface self-test always ends with one verdict and a status that
// agrees: against pages that never finish, signals, a service that leaves,
// and displays that are missing or go away. Each case runs the real app on
// a private X server; the slow ones run side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/desktop/app_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::testing;

const char* const failed = "{\"ui\":false}\n";

// A page that tells the test it has loaded, then never passes the check's
// rendering gate: the test stays in progress until its budget is spent.
const char* const unfinishedPage =
    "<!doctype html><title>not yet</title><script>"
    "fetch('/log', {method: 'POST', body: 'loaded'});</script>";

// One self-test against a service of the case's making.
struct SelfTestRun {
  explicit SelfTestRun(const std::string& service) {
    bundle.scriptedService(service);
    app = bundle.launch({"--ui-test"}, display.name(), true);
  }
  SelfTestRun(const PageServer& page) : SelfTestRun("echo '" + page.entryLine() + "'\nexec sleep 600") {}

  // The wait status once the app has ended; fails the test when it has not.
  int end(std::chrono::seconds limit) {
    auto status = app->wait(limit);
    EXPECT_TRUE(status) << "no verdict after " << limit.count() << " s\n" << bundle.err();
    return status.value_or(-1);
  }

  PrivateDisplay display{PrivateDisplay::Lifetime::untilDropped};
  AppBundle bundle;
  std::unique_ptr<Spawned> app;
};

bool failedWithStatus(int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }

// A loopback port nobody listens on (it was free a moment ago).
int closedPort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);
  return ntohs(address.sin_port);
}

TEST(SelfTestVerdict, APageThatNeverFinishesEndsTheTest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::optional<std::string>>> stalls;
  };
  const Case cases[] = {
      {"a request never answered", {}, {{"/", std::nullopt}}},
      {"a body that stalls", {}, {{"/", "<!doctype html><title>Velto</title><p>"}}},
      {"an image that never arrives", {{"/", "<!doctype html><title>Velto</title><img src='/panels.png'>"}},
       {{"/panels.png", std::nullopt}}},
      {"a script that spins while the page loads", {{"/", "<!doctype html><script>for (;;) {}</script>"}}, {}},
      {"a script that spins once it has loaded",
       {{"/", "<!doctype html><script>onload = () => setTimeout(() => { for (;;) {} }, 200);</script>"}}, {}},
  };
  std::vector<std::unique_ptr<PageServer>> pages;
  std::vector<std::unique_ptr<SelfTestRun>> runs;
  for (const Case& c : cases) {
    pages.push_back(std::make_unique<PageServer>(c.files));
    for (const auto& [path, begun] : c.stalls) pages.back()->stall(path, begun);
    runs.push_back(std::make_unique<SelfTestRun>(*pages.back()));
  }
  runs.push_back(std::make_unique<SelfTestRun>("echo 'http://127.0.0.1:" + std::to_string(closedPort()) +
                                       "/#token=0123456789abcdef'\nexec sleep 600"));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i < std::size(cases) ? cases[i].name : "a port where nothing listens");
    int status = runs[i]->end(90s);
    EXPECT_TRUE(failedWithStatus(status)) << status;
    EXPECT_EQ(runs[i]->bundle.out(), failed);
    // Under UndefinedBehaviorSanitizer the web engine's own teardown of a
    // hung page can end the app first (a vptr report inside JavaScriptCore,
    // which is not instrumented); the guard's verdict is what counts then.
    const std::string err = runs[i]->bundle.err();
    if (err.find("runtime error:") == std::string::npos) {
      EXPECT_NE(err.find("本地设置页未完成加载。"), std::string::npos) << err;
    }
  }
}

TEST(SelfTestVerdict, AnEndThatIsNotTheVerdictIsAFailure) {
  struct Case {
    const char* name;
    int signal;  // to the app; 0: the service leaves by itself
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"the service's clean exit", 0}};
  std::vector<std::unique_ptr<PageServer>> pages;
  std::vector<std::unique_ptr<SelfTestRun>> runs;
  for (const Case& c : cases) {
    pages.push_back(std::make_unique<PageServer>(std::vector<std::pair<std::string, std::string>>{{"/", unfinishedPage}}));
    const std::string entry = "echo '" + pages.back()->entryLine() + "'\n";
    // The service stays until the page has loaded, then exits cleanly, as
    // it does on SIGTERM.
    runs.push_back(std::make_unique<SelfTestRun>(c.signal ? entry + "exec sleep 600"
                                                  : entry + "while [ ! -e \"$HOME/loaded\" ]; do sleep 0.05; done\nexit 0"));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(pages[i]->awaitLog("loaded", 60s)) << runs[i]->bundle.err();
    if (cases[i].signal) {
      kill(runs[i]->app->pid, cases[i].signal);
    } else {
      std::ofstream(runs[i]->bundle.dir() / "loaded");
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int status = runs[i]->end(30s);
    EXPECT_TRUE(failedWithStatus(status)) << status;
    EXPECT_EQ(runs[i]->bundle.out(), failed);
    EXPECT_NE(runs[i]->bundle.err().find("velto: "), std::string::npos) << runs[i]->bundle.err();
  }
}

TEST(SelfTestVerdict, NoDisplayIsAFailure) {
  AppBundle bundle;
  bundle.scriptedService("exec sleep 600");
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>(":4999"), std::optional<std::string>("nowhere:0")}) {
    SCOPED_TRACE(display ? "DISPLAY=" + *display : "no DISPLAY");
    Spawned app({(bundle.contents() / "bin" / "velto").string(), "--ui-test"}, bundle.environment(display, true),
                bundle.dir() / "out", bundle.dir() / "err");
    auto status = app.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(failedWithStatus(*status)) << *status;
    EXPECT_EQ(bundle.out(), failed);
    EXPECT_NE(bundle.err().find("cannot open a display"), std::string::npos) << bundle.err();
  }
}

TEST(SelfTestVerdict, AnXServerDyingMidTestIsAFailure) {
  // A server of its own, to take away while the test runs.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                       {"PATH=" + searchPath()}, true);
  close(fds[1]);
  std::string number;
  char ch = 0;
  while (server > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  ASSERT_FALSE(number.empty());

  PageServer page(std::vector<std::pair<std::string, std::string>>{{"/", unfinishedPage}});
  AppBundle bundle;
  bundle.scriptedService("echo '" + page.entryLine() + "'\nexec sleep 600");
  auto app = bundle.launch({"--ui-test"}, ":" + number, true);
  ASSERT_TRUE(page.awaitLog("loaded", 60s)) << bundle.err();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  auto status = app->wait(30s);
  ASSERT_TRUE(status) << bundle.err();
  EXPECT_TRUE(failedWithStatus(*status)) << *status;
  EXPECT_EQ(bundle.out(), failed);
}

}  // namespace
