// The desktop app on a private Xvfb display: a scratch bundle around the
// built app, with a scripted service or the real velto-core, and helpers to
// run it and read what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace velto::desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int countOf(const std::string& text, const std::string& part) {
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
        "R63_TEST_CONFIG=" + testConfig_.value_or((dir_ / "settings.json").string()),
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
  std::optional<std::string> testConfig_;  // none: a file in the scratch folder
  std::optional<Display> display_{std::in_place};
};

}  // namespace velto::desktop_test
