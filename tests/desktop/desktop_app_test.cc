// The real desktop app on a private Xvfb display with WebKitGTK, against
// small scripted services and against the real velto-core.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Spawned {
  pid_t pid = -1;

  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
          const fs::path& err) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The wait status, or nothing when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// A private X server; -displayfd lets it pick a free display number, so
// tests can run side by side.
class Display {
 public:
  Display() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buffer[16] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    EXPECT_GT(n, 0) << "Xvfb did not start";
    name_ = ":" + std::to_string(std::atoi(buffer));
  }
  ~Display() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class DesktopApp : public testing::Test {
 protected:
  void SetUp() override {
    // The service of a killed app is handed to this process, which can
    // then see how it ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string pattern = (fs::temp_directory_path() / "velto-app-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    contents_ = dir_ / "Velto.app" / "Contents";
    fs::create_directories(contents_ / "bin");
    fs::create_directories(contents_ / "Helpers");
    fs::copy_file(VELTO_APP_PATH, contents_ / "bin" / "velto");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void scriptedService(const std::string& body) {
    auto file = contents_ / "Helpers" / "velto-core";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  void realService() {
    fs::copy_file(VELTO_CORE_PATH, contents_ / "Helpers" / "velto-core");
    fs::copy(fs::path(VELTO_CORE_PATH).parent_path().parent_path() / "Resources", contents_ / "Resources",
             fs::copy_options::recursive);
  }

  std::vector<std::string> environment(bool noHardware) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_STATE_HOME=" + (dir_ / "state").string(),
        "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + dir_.string(),
        "R63_TEST_CONFIG=" + (dir_ / "settings.json").string(),
        "SERVICE_LOG=" + (dir_ / "service.log").string(),
        // No session bus: the app runs as its own instance and no bus is
        // started on its behalf.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
        "G_MESSAGES_DEBUG=velto",
        "NO_AT_BRIDGE=1",
    };
    if (display_) env.push_back("DISPLAY=" + display_->name());
    if (noHardware) env.push_back("R63_TEST_NO_HARDWARE=1");
    // WebKit's web process sandbox cannot start as root; test machines
    // often run as root. The product never disables it.
    if (getuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    // Under the leak checker, the system libraries' own leaks are known.
    const char* lsan = getenv("LSAN_OPTIONS");
    env.push_back(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
                  "suppressions=" VELTO_LSAN_SUPPRESSIONS);
    return env;
  }

  std::unique_ptr<Spawned> launch(std::vector<std::string> args, bool noHardware) {
    args.insert(args.begin(), (contents_ / "bin" / "velto").string());
    return std::make_unique<Spawned>(args, environment(noHardware), dir_ / "out", dir_ / "err");
  }

  std::string out() { return readFile(dir_ / "out"); }
  std::string err() { return readFile(dir_ / "err"); }

  // The ids of visible top-level windows titled "Velto".
  std::vector<std::string> veltoWindows() {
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
    std::istringstream children(readFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                         "/children"));
    for (pid_t child = 0; children >> child;) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == fs::weakly_canonical(program)) return child;
    }
    return 0;
  }

  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return condition();
  }

  fs::path dir_;
  fs::path contents_;
  std::optional<Display> display_{std::in_place};
};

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
