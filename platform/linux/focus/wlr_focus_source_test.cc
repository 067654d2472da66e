// The wlroots focus source against a headless sway with foot windows of
// chosen app id and title. sway refuses to run as root: as root the test
// runs it (and its clients) as nobody.
#include "platform/linux/focus/wlr_focus_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/poll_main_loop.h"
#include "platform/linux/focus/testing/desktop_session.h"
#include "platform/linux/focus/testing/follower.h"
#include "tests/recovery/private_display.h"

namespace velto::platform::linux_focus {
namespace {

using testing::Follower;

// Reports of this app id (and title, when given).
std::function<bool(const FocusedApp&)> of(std::string value, std::string title = {}) {
  // Captures by copy, so the predicate stays valid after the arguments are gone. An empty title
  // matches whatever title the report carries.
  return [=](const FocusedApp& app) { return app.appId == value && (title.empty() || app.title == title); };
}


using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves as both the user and the group id in chown. The setpriv arguments in as() spell out the
// same number, so the two must change together.
constexpr uid_t nobody = 65534;

// A headless sway on a private runtime folder for as long as it lives.
class Sway {
 public:
  // Each early return leaves pid_ at -1 and starts no compositor. Nothing is thrown: the test
  // learns of the failure from an empty socket().
  Sway() {
    char tmpl[] = "/tmp/velto-sway-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "sway.conf") << "output HEADLESS-1 resolution 1280x800 position 0 0\n";
    // The XDG rules want the runtime folder open to its owner alone.
    chmod((dir_ / "runtime").c_str(), 0700);
    if (geteuid() == 0) {
      // mkdtemp creates the folder with mode 0700 for root, so without the change of owner a sway
      // running as nobody could not even enter it.
      for (const auto& p : {dir_, dir_ / "runtime", dir_ / "home", dir_ / "sway.conf"})
        if (chown(p.c_str(), nobody, nobody) != 0) return;
    }
    // Headless output, software rendering through pixman and no demand for input devices let sway
    // start on a machine without a GPU or a seat.
    env_ = {"PATH=" + velto::testing::searchPath(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
            "HOME=" + (dir_ / "home").string(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
            "WLR_LIBINPUT_NO_DEVICES=1", "WLR_HEADLESS_OUTPUTS=1"};
    pid_ = testing::spawnDetached(as({"sway", "-c", (dir_ / "sway.conf").string()}), env_);
    // Waits at most about 250 × 20 ms = 5 s for the socket to appear.
    for (int i = 0; i < 250 && socket().empty(); ++i) std::this_thread::sleep_for(20ms);
    // The value is a full path, which libwayland accepts in place of a name. Clients started by
    // window() get it through env_.
    if (!socket().empty()) env_.push_back("WAYLAND_DISPLAY=" + socket());
  }
  // Clients go first, while their compositor still runs, and the folder holding its socket goes
  // last.
  ~Sway() {
    for (pid_t client : clients_) kill(client, SIGTERM);
    for (pid_t client : clients_) velto::testing::waitFor(client, std::chrono::seconds(5));
    // The guard matters: kill(-1, SIGTERM) would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      velto::testing::waitFor(pid_, std::chrono::seconds(5));
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // The compositor's socket, once it listens.
  std::string socket() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "runtime", ec)) {
      std::string name = entry.path().filename();
      // Accepts "wayland-1" but not the "wayland-1.lock" file beside it.
      if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) return entry.path();
    }
    return {};
  }

  // The window lives as long as its script, so the default sleep keeps it open well past the end
  // of the test.
  void window(const std::string& appId, const std::string& title, const std::string& script = "sleep 600") {
    clients_.push_back(testing::spawnDetached(as({"foot", "--app-id", appId, "--title", title, "sh", "-c", script}), env_));
  }

  bool focus(const std::string& appId) {
    std::string ipc;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "runtime", ec))
      if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) ipc = entry.path();
    // Works on a copy, so SWAYSOCK stays out of the environment that later windows get.
    std::vector<std::string> env = env_;
    env.push_back("SWAYSOCK=" + ipc);
    // Criteria are regular expressions: anchored, they name one window.
    return testing::runToEnd(as({"swaymsg", "[app_id=\"^" + appId + "$\"] focus"}), env) == 0;
  }

 private:
  // As root, {"foot"} becomes {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
  // "foot"}; for other users the command stays as it is.
  std::vector<std::string> as(std::vector<std::string> args) const {
    if (geteuid() != 0) return args;
    std::vector<std::string> all{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  fs::path dir_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::vector<pid_t> clients_;
};


TEST(WlrFocusSource, FollowsTheActivatedToplevel) {
  Sway sway;
  ASSERT_FALSE(sway.socket().empty()) << "sway did not start";
  // The follower is declared after sway and so destroyed before it, while the compositor is still
  // up.
  Follower follower([&](MainLoop& loop) { return newWlrFocusSource(loop, sway.socket().c_str()); });
  ASSERT_TRUE(follower.ok());
  sway.window("org.example.Terminal", "shell");
  auto first = follower.next(of("org.example.Terminal"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "shell");
  // The shell's printf turns \033]2;…\007 into the terminal sequence that sets the window title.
  // The one-second sleep leaves time for the first title to be reported before it is replaced.
  sway.window("firefox-esr", "ChatGPT — Mozilla Firefox", "sleep 1; printf '\\033]2;Jitsi Meet\\007'; sleep 600");
  auto second = follower.next(of("firefox-esr"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "ChatGPT — Mozilla Firefox");
  EXPECT_TRUE(follower.next(of("firefox-esr", "Jitsi Meet"))) << "the focused window's new title";
  // Goes back to a window that is already open, so this report comes from a change of activation
  // and not from a new toplevel.
  ASSERT_TRUE(sway.focus("org.example.Terminal"));
  EXPECT_TRUE(follower.next(of("org.example.Terminal")));
}

TEST(WlrFocusSource, NoCompositorGivesNoSource) {
  auto loop = newPollMainLoop();
  EXPECT_EQ(newWlrFocusSource(*loop, "/nonexistent/wayland-0"), nullptr);
}

}  // namespace
}  // namespace velto::platform::linux_focus
