// velto-core: serves the settings page and its API to the desktop app.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "live/runtime.h"
#include "platform/bundle_root.h"
#include "platform/linux/focus/session_focus.h"
#include "platform/linux/live_platform.h"
#include "platform/linux/poll_main_loop.h"
#include "platform/linux/upgrade_lock_watch.h"
#include "service/api.h"
#include "service/catalog.h"
#include "service/command_line.h"
#include "service/focus_follower.h"
#include "service/dashboard_feed.h"
#include "platform/child_process.h"
#include "service/live_link.h"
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

// The live runtime on this Linux session: the pieces makeLivePlatform gives
// and the runtime on them, all made on the link's thread.
class LinuxLiveHost final : public LiveHost {
 public:
  LinuxLiveHost(platform::MainLoop& loop, const platform::linux_live::LiveOptions& options,
                std::vector<live::ControlPlace> places, DashboardFeed& feed)
      : pieces_(checked(platform::linux_live::makeLivePlatform(loop, options))),
        runtime_(live::Platform{.loop = loop,
                                .source = *pieces_.source,
                                .outputs = *pieces_.outputs,
                                .keymap = pieces_.keymap.get(),
                                .typer = pieces_.typer.get(),
                                .upgradeLock = *pieces_.upgradeLock,
                                .identity = *pieces_.identity,
                                // The runtime publishes while it is made,
                                // before it can be asked for its state.
                                .statePublished =
                                    [this, &feed] {
                                      if (made_) feed.liveStateChanged(runtime_.state());
                                    }},
                 std::move(places)) {
    // What the session lacks (no keymap to type text by keys, no way to
    // type the characters it lacks) is no reason to refuse the live link;
    // it is said once, where the desktop app keeps the service's errors.
    for (const auto& note : pieces_.notes) std::cerr << "velto-core: live link: " << note << '\n';
    made_ = true;
    feed.liveStateChanged(runtime_.state());
  }

  // What the runtime publishes while it goes is no longer for the feed,
  // which then reads that no runtime runs.
  ~LinuxLiveHost() override { made_ = false; }

  live::Runtime& runtime() override { return runtime_; }

 private:
  static platform::linux_live::LivePlatform checked(platform::linux_live::LivePlatform pieces) {
    if (!pieces.source || !pieces.outputs || !pieces.upgradeLock || !pieces.identity)
      throw std::runtime_error("this session lacks a part of the live keyboard");
    return pieces;
  }

  platform::linux_live::LivePlatform pieces_;  // outlives the runtime on it
  bool made_ = false;                          // on the link's thread only
  live::Runtime runtime_;
};

// The live link, or the reason it never runs in this process: a test run
// (R63_TEST_NO_HARDWARE) never takes the machine's keyboards.
std::unique_ptr<LiveLink> startLiveLink(std::vector<live::ControlPlace> places, DashboardFeed& feed) {
  if (std::getenv("R63_TEST_NO_HARDWARE"))
    return std::make_unique<LiveLink>("测试环境（R63_TEST_NO_HARDWARE）不接管键盘，实时连接不会启动。");
  platform::linux_live::LiveOptions options;
  options.upgradeLockPath = platform::linux_live::upgradeLockPath([](const char* name) { return std::getenv(name); });
  return std::make_unique<LiveLink>(platform::newPollMainLoop,
                                    [options, places = std::move(places), &feed](platform::MainLoop& loop) {
                                      return std::make_unique<LinuxLiveHost>(loop, options, places,
                                                                             feed);
                                    });
}

// The application in front, followed on a thread of its own and told to the
// live link, which chooses the profile from it in follow mode. A test run
// follows nothing: the profile stays the pinned one.
std::unique_ptr<FocusFollower> startFocusFollower(LiveLink& link, const std::filesystem::path& page) {
  if (std::getenv("R63_TEST_NO_HARDWARE")) {
    link.focusChanged({.reason = "测试环境（R63_TEST_NO_HARDWARE）不跟随当前应用。"});
    return nullptr;
  }
  // The bundle's KWin script, beside the page's folder in Resources.
  std::string script = (page.parent_path() / "focus" / "velto-focus.js").string();
  return std::make_unique<FocusFollower>(
      platform::newPollMainLoop,
      [script](platform::MainLoop& loop, std::string& why) {
        return platform::linux_focus::newSessionFocusSource(
            loop, [](const char* name) { return std::getenv(name); }, script, why);
      },
      [&link](FocusState state) { link.focusChanged(std::move(state)); });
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

  // After the watch, so the feed's and the link's threads have SIGTERM
  // blocked as well. The feed outlives the link, which tells it of states.
  RecordStream stream;
  DashboardFeed feed(*catalog, stream, platform::newPollMainLoop, platform::posixProcessLauncher(),
                     page->parent_path().parent_path() / "Helpers" / "velto-microphone");
  auto link = startLiveLink(catalog->places, feed);
  feed.readLiveStateFrom([&link] { return link->state(); });
  auto follower = startFocusFollower(*link, *page);
  Api api(store, std::move(opened.settings), std::move(opened.notice));
  api.attach(link.get());
  api.attachDashboard(&feed);
  PageServer server(*page, *token, api);
  server.attachStream(&stream);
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
  // Whatever ends the service, the runtime first releases every key it
  // pressed and lets the keyboard go.
  follower.reset();
  link->stop();
  feed.stop();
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
