// The GNOME focus source against a headless GNOME Shell on a private
// session bus, with the package's extension installed before the Shell
// starts (an extension copied in later is not loaded until the next login).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/focus/session_bus_focus.h"
#include "platform/linux/focus/testing/desktop_session.h"
#include "platform/linux/focus/testing/follower.h"

namespace velto::platform::linux_focus {
namespace {

namespace fs = std::filesystem;
using testing::DesktopSession;
using testing::Follower;

// Serves both as the folder name the test extension is installed under and as its entry in the
// enabled list.
constexpr const char* aids = "velto-test-aids@r63.com";

// Each test gets its own session and chooses in startShell which extensions are enabled. The test
// aids must be among them, because startShell waits for their bus name and the tests activate
// windows through them.
class GnomeShell : public ::testing::Test {
 protected:
  // Installs the extensions, enables those named, and starts the Shell.
  void startShell(const std::string& enabled) {
    ASSERT_TRUE(session_.up());
    fs::path extensions = session_.home() / ".local/share/gnome-shell/extensions";
    fs::create_directories(extensions);
    fs::copy(VELTO_GNOME_EXTENSION, extensions / kGnomeExtensionUuid, fs::copy_options::recursive);
    fs::copy(VELTO_TEST_AIDS, extensions / aids, fs::copy_options::recursive);
    // Set before the Shell starts, so it comes up with exactly this list. The value is a GVariant
    // string array, such as ['a', 'b'].
    ASSERT_EQ(session_.run({"gsettings", "set", "org.gnome.shell", "enabled-extensions", enabled}), 0);
    session_.start({"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800",
                    "--wayland-display=wayland-g"});
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return session_.hasName("com.r63.desktop.ai.TestAids"); }))
        << "GNOME Shell did not load the test aids";
    // The Shell starts in the overview, where new windows take no focus.
    ASSERT_EQ(call("HideOverview"), 0);
  }

  // Returns the exit status of gdbus, 0 on success. An empty argument is left out, so a method
  // without parameters gets none.
  int call(const std::string& method, const std::string& argument = {}) {
    std::vector<std::string> args{"gdbus", "call", "--session", "--dest", "com.r63.desktop.ai.TestAids",
                                  "--object-path", "/com/r63/desktop/ai/TestAids", "--method",
                                  "com.r63.desktop.ai.TestAids1." + method};
    if (!argument.empty()) args.push_back(argument);
    return session_.run(args);
  }

  // The sleep keeps the terminal window open for up to ten minutes, far longer than a test needs.
  void window(const std::string& appId, const std::string& title) {
    session_.start({"foot", "--app-id", appId, "--title", title, "sleep", "600"}, {"WAYLAND_DISPLAY=wayland-g"});
  }

  DesktopSession session_;
};

// The lambda copies wmClass, so the predicate stays valid after this function returns.
std::function<bool(const FocusedApp&)> of(std::string wmClass) {
  return [=](const FocusedApp& app) { return app.wmClass == wmClass; };
}

TEST_F(GnomeShell, TheExtensionReportsEveryFocusChange) {
  startShell(std::string("['") + kGnomeExtensionUuid + "', '" + aids + "']");
  Follower follower([](MainLoop& loop) { return newGnomeFocusSource(loop); });
  ASSERT_TRUE(follower.ok()) << follower.error();
  window("org.example.Notes", "Notes");
  auto first = follower.after([&] { call("Activate", "org.example.Notes"); }, of("org.example.Notes"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Notes");
  window("org.example.Player", "Player");
  ASSERT_TRUE(follower.after([&] { call("Activate", "org.example.Player"); }, of("org.example.Player")));
  // Going back to Notes must be reported again: the source drops a report only when it equals the
  // one just before it.
  EXPECT_TRUE(follower.after([&] { call("Activate", "org.example.Notes"); }, of("org.example.Notes")));
}

TEST_F(GnomeShell, SaysHowToEnableTheExtensionWhenItIsOff) {
  // The focus extension is installed but not enabled, so the error must be the one that names the
  // enable command, not the one about a missing package.
  startShell(std::string("['") + aids + "']");
  Follower follower([](MainLoop& loop) { return newGnomeFocusSource(loop); });
  EXPECT_FALSE(follower.ok());
  EXPECT_NE(follower.error().find(std::string("gnome-extensions enable ") + kGnomeExtensionUuid), std::string::npos)
      << follower.error();
}

}  // namespace
}  // namespace velto::platform::linux_focus
