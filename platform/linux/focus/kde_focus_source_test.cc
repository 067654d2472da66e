// The KDE focus source against a headless KWin on a private session bus:
// it loads the bundle's KWin script itself, which then calls back on every
// activation and caption change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/focus/session_bus_focus.h"
#include "platform/linux/focus/testing/desktop_session.h"
#include "platform/linux/focus/testing/follower.h"

namespace velto::platform::linux_focus {
namespace {

namespace fs = std::filesystem;
using testing::DesktopSession;
using testing::Follower;

std::function<bool(const FocusedApp&)> of(std::string appId, std::string title = {}) {
  return [=](const FocusedApp& app) { return app.appId == appId && (title.empty() || app.title == title); };
}

class KWin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.up());
    // The installed binary carries a file capability some sandboxes refuse
    // to execute; a plain copy runs the same.
    std::string kwin = "/usr/bin/kwin_wayland";
    if (session_.run({kwin, "--version"}) != 0) {
      fs::path copy = session_.home() / "kwin_wayland";
      fs::copy_file(kwin, copy);
      kwin = copy;
    }
    session_.start({kwin, "--virtual", "--no-lockscreen", "--no-global-shortcuts", "--socket", "wayland-k",
                    "--width", "1280", "--height", "800"});
    // Its name comes before its scripting object.
    ASSERT_TRUE(DesktopSession::waitUntil([&] {
      return fs::exists(session_.runtime() / "wayland-k") &&
             session_.run({"gdbus", "introspect", "--session", "--dest", "org.kde.KWin", "--object-path",
                           "/Scripting"}) == 0;
    })) << "KWin did not start";
  }

  void window(const std::string& appId, const std::string& title, const std::string& input = "/dev/null") {
    session_.start({"sh", "-c", "exec \"$0\" \"$1\" \"$2\" < \"$3\"", VELTO_FOCUS_TEST_WINDOW, appId, title, input},
                   {"WAYLAND_DISPLAY=wayland-k", "GDK_BACKEND=wayland"});
  }

  // Activates the window of that caption through a one-shot script, as a
  // task bar would.
  void activate(const std::string& caption) {
    fs::path script = session_.home() / ("activate" + std::to_string(++scripts_) + ".js");
    std::ofstream(script) << "workspace.clientList().forEach(function (c) { if (c.caption == \"" << caption
                          << "\") workspace.activeClient = c; });\n";
    std::string name = "activate" + std::to_string(scripts_);
    auto kwin = [&](std::vector<std::string> rest) {
      std::vector<std::string> args{"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path",
                                    "/Scripting", "--method"};
      args.insert(args.end(), rest.begin(), rest.end());
      return session_.run(args);
    };
    ASSERT_EQ(kwin({"org.kde.kwin.Scripting.loadScript", script.string(), name}), 0);
    ASSERT_EQ(kwin({"org.kde.kwin.Scripting.start"}), 0);
  }

  DesktopSession session_;
  int scripts_ = 0;
};

TEST_F(KWin, TheScriptReportsActivationsAndCaptions) {
  Follower follower([](MainLoop& loop) { return newKdeFocusSource(loop, VELTO_KWIN_SCRIPT); });
  ASSERT_TRUE(follower.ok()) << follower.error();
  fs::path titles = session_.home() / "titles";
  ASSERT_EQ(mkfifo(titles.c_str(), 0600), 0);
  window("org.example.Notes", "Notes", titles);
  // Opened for reading and writing, so neither end waits for the other.
  int writer = open(titles.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  auto first = follower.next(of("org.example.Notes"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Notes");
  window("org.example.Player", "Player");
  ASSERT_TRUE(follower.next(of("org.example.Player")));
  ASSERT_TRUE(follower.after([&] { activate("Notes"); }, of("org.example.Notes")));
  ASSERT_EQ(write(writer, "Renamed\n", 8), 8);
  EXPECT_TRUE(follower.next(of("org.example.Notes", "Renamed"))) << "a caption change of the active window";
  close(writer);
}

TEST_F(KWin, ASecondServiceIsRefusedTheName) {
  Follower first([](MainLoop& loop) { return newKdeFocusSource(loop, VELTO_KWIN_SCRIPT); });
  ASSERT_TRUE(first.ok()) << first.error();
  Follower second([](MainLoop& loop) { return newKdeFocusSource(loop, VELTO_KWIN_SCRIPT); });
  EXPECT_FALSE(second.ok());
  EXPECT_FALSE(second.error().empty());
}

}  // namespace
}  // namespace velto::platform::linux_focus
