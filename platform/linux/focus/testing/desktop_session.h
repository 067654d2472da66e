#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/recovery/private_display.h"

namespace velto::platform::linux_focus::testing {

// Starts a program of the session in a session of its own, with nothing on
// its standard streams.
inline pid_t spawnDetached(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return velto::testing::spawn(args, env, true, true);
}

// Runs a program to its end: its exit status, -1 when it did not start or
// did not end within `limit` (it is killed then).
inline int runToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    std::chrono::seconds limit = std::chrono::seconds(10)) {
  pid_t pid = spawnDetached(args, env);
  // waitFor signals its pid when it is late: never hand it -1.
  return pid > 0 ? velto::testing::waitFor(pid, limit) : -1;
}

// A private user session for one test: its own home, runtime folder and
// session bus, set in this process's environment too (the focus sources
// reach the bus through it), all removed at the end.
class DesktopSession {
 public:
  DesktopSession() {
    char tmpl[] = "/tmp/velto-session-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::filesystem::create_directories(runtime());
    std::filesystem::create_directories(home() / ".config");
    std::filesystem::create_directories(home() / ".local/share");
    chmod(runtime().c_str(), 0700);
    std::string bus = "unix:path=" + (runtime() / "bus").string();
    env_ = {"PATH=" + velto::testing::searchPath(),
            "HOME=" + home().string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "XDG_CONFIG_HOME=" + (home() / ".config").string(),
            "XDG_DATA_HOME=" + (home() / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home() / ".cache").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus,
            // No system bus here: the desktop's system-bus clients fail at once.
            "DBUS_SYSTEM_BUS_ADDRESS=" + bus,
            "NO_AT_BRIDGE=1"};
    for (const std::string& e : env_) {
      std::size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    bus_ = start({"dbus-daemon", "--session", "--address=" + bus, "--nofork"});
    for (int i = 0; i < 250 && !std::filesystem::exists(runtime() / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~DesktopSession() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) kill(*it, SIGTERM);
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) velto::testing::waitFor(*it, std::chrono::seconds(5));
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool up() const { return bus_ > 0 && std::filesystem::exists(runtime() / "bus"); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path runtime() const { return dir_ / "runtime"; }
  const std::vector<std::string>& environment() const { return env_; }

  // Starts a program of the session, ended (in reverse order) with it.
  pid_t start(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    pid_t pid = spawnDetached(args, env);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // Runs a program of the session to its end; its exit status, -1 when it
  // did not end in time.
  int run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return runToEnd(args, env);
  }

  // Whether `name` has an owner on the session bus.
  bool hasName(const std::string& name) {
    return run({"sh", "-c",
                "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.NameHasOwner " + name + " | grep -q true"}) == 0;
  }

  // Waits until `done` holds, for up to `limit`.
  template <typename Done>
  static bool waitUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> env_;
  pid_t bus_ = -1;
  std::vector<pid_t> pids_;
};

}  // namespace velto::platform::linux_focus::testing
