// velto-core: serves the settings page and its API to the desktop app.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/bundle_root.h"
#include "service/api.h"
#include "service/catalog.h"
#include "service/command_line.h"
#include "service/self_test.h"
#include "service/server.h"
#include "service/settings_lock.h"
#include "service/settings_store.h"
#include "service/stop_watch.h"
#include "service/token.h"

namespace velto::service {
namespace {

int fail(const std::string& reason) {
  std::cerr << "velto-core: " << reason << '\n';
  return 1;
}

std::optional<std::filesystem::path> pageRoot() {
  auto root = platform::bundleRoot();
  if (!root) return std::nullopt;
  return *root / "Contents" / "Resources" / "velto-core";
}

int selfTest() {
  auto page = pageRoot();
  auto verdict = checkService(page ? *page : std::filesystem::path(), [](const char* name) { return std::getenv(name); });
  if (!verdict.empty()) return fail("self-test failed: " + verdict);
  std::cout << "velto-core: self-test passed" << std::endl;
  return 0;
}

// Each connection costs a descriptor, and the server's connection limit
// follows the soft limit: take all the system allows this process.
void raiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

int shell(pid_t parent) {
  // The entry line goes to a pipe the desktop app may already have closed;
  // that must be an error to handle, not a signal that kills.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto watch = StopWatch::arm(parent, error);
  if (!watch) return fail(error);

  auto page = pageRoot();
  if (!page) return fail("not running from the Velto bundle");
  auto catalog = loadCatalog(*page, error);
  if (!catalog) return fail(error);
  auto path = settingsPath([](const char* name) { return std::getenv(name); });
  if (!path) return fail("no settings folder: neither XDG_CONFIG_HOME nor HOME is set");
  // Taken before the file is read, and held until the process ends.
  SettingsLock lock(*path);
  if (lock.state() == SettingsLock::State::busy) {
    fail(lock.reason() + "; quit it first (" + lock.file().string() + " is held)");
    return settingsInUseStatus;
  }
  if (lock.state() == SettingsLock::State::unavailable)
    std::cerr << "velto-core: running without the settings lock: " << lock.reason() << '\n';
  SettingsStore store(*path, *catalog);
  auto opened = store.open();
  if (!opened.notice.empty()) std::cerr << "velto-core: " << opened.notice << '\n';
  auto token = randomToken();
  if (!token) return fail("the kernel's random source cannot be read");
  raiseOpenFileLimit();

  Api api(store, std::move(opened.settings), std::move(opened.notice));
  PageServer server(*page, *token, api);
  if (!server.bind()) return fail("cannot listen on 127.0.0.1");
  std::string line = server.entryUrl() + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return fail("cannot write the entry line");

  bool serving = true;
  std::thread http([&] {
    server.serve();
    watch->serverEnded();
  });
  auto reason = watch->wait();
  if (reason != StopWatch::Reason::serverEnded) {
    server.stop();
  } else {
    serving = false;
  }
  http.join();
  return serving ? 0 : fail("the HTTP server stopped");
}

}  // namespace
}  // namespace velto::service

int main(int argc, char** argv) {
  using namespace velto::service;
  auto mode = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<RunSelfTest>(mode)) return selfTest();
  if (auto* run = std::get_if<RunShell>(&mode)) return shell(run->parent);
  std::cerr << usageText;
  return 2;
}
