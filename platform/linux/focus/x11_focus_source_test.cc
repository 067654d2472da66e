// The X11 focus source under a private Xvfb: with openbox keeping
// _NET_ACTIVE_WINDOW, and with no window manager at all.
#include "platform/linux/focus/x11_focus_source.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <thread>

#include "platform/linux/poll_main_loop.h"
#include "platform/linux/focus/testing/desktop_session.h"
#include "platform/linux/focus/testing/follower.h"
#include "platform/linux/focus/testing/x_windows.h"
#include "tests/recovery/private_display.h"

namespace velto::platform::linux_focus {
namespace {

using testing::Follower;
using testing::Windows;

// Reports of this class (and title, when given).
std::function<bool(const FocusedApp&)> of(std::string value, std::string title = {}) {
  // Compares the second string of WM_CLASS. The source fills appId from the first one, the
  // instance, so "XTerm" would not match there.
  return [=](const FocusedApp& app) { return app.wmClass == value && (title.empty() || app.title == title); };
}


using namespace std::chrono_literals;



// The display is a member, so each test gets its own. It is built before SetUp and dropped after
// TearDown, which means openbox is stopped while its X server is still running.
class WithWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    wm_ = testing::spawnDetached({"openbox", "--sm-disable"},
                                 {"PATH=" + velto::testing::searchPath(), "DISPLAY=" + display_.name()});
    // A fatal failure here skips the test body, but TearDown still runs, hence its own check of
    // wm_.
    ASSERT_GT(wm_, 0) << "openbox did not start";
    // openbox announces itself through its check window once it manages.
    for (int i = 0; i < 200 && !managed(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(managed()) << "openbox never took the screen";
  }
  void TearDown() override {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      velto::testing::waitFor(wm_, std::chrono::seconds(5));
    }
  }
  // The pipeline's exit status is that of grep, so the answer rests on the text xprop prints and
  // not on whether xprop itself succeeded.
  bool managed() {
    return testing::runToEnd({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"},
                             {"PATH=" + velto::testing::searchPath(), "DISPLAY=" + display_.name()}) == 0;
  }

  velto::testing::PrivateDisplay display_{velto::testing::PrivateDisplay::Lifetime::untilDropped};
  pid_t wm_ = -1;
};

// With openbox running, the source reads the active window from the root and looks below it for
// the client that has WM_STATE.
TEST_F(WithWindowManager, FollowsActivationAndTitles) {
  Windows windows(display_.name());
  Follower follower([&](MainLoop& loop) { return newX11FocusSource(loop, display_.name().c_str()); });
  ASSERT_TRUE(follower.ok());
  xcb_window_t terminal = windows.open("xterm", "XTerm", "shell");
  xcb_window_t browser = windows.open("Navigator", "firefox-esr", "ChatGPT — Mozilla Firefox");
  // Activation is asked for explicitly, so the result does not hang on which window openbox
  // focused when the two were opened.
  auto first = follower.after([&] { windows.activate(terminal); }, of("XTerm"));
  ASSERT_TRUE(first);
  // WM_CLASS holds "xterm\0XTerm\0": the source cuts at the first null, giving instance "xterm"
  // and class "XTerm".
  EXPECT_EQ(first->instance, "xterm");
  EXPECT_EQ(first->title, "shell");

  auto second = follower.after([&] { windows.activate(browser); }, of("firefox-esr"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->instance, "Navigator");
  EXPECT_EQ(second->title, "ChatGPT — Mozilla Firefox") << "titles are UTF-8, taken whole";

  // The browser has to be the followed client at this point, because the source ignores title
  // changes of other windows.
  windows.retitle(browser, "Jitsi Meet — Mozilla Firefox");
  EXPECT_TRUE(follower.next(of("firefox-esr", "Jitsi Meet — Mozilla Firefox"))) << "a title change of the focused client";
}

// Without _NET_ACTIVE_WINDOW the source asks for the input focus and walks up to the child of the
// root that holds it.
TEST(WithoutWindowManager, FollowsTheInputFocus) {
  velto::testing::PrivateDisplay display(velto::testing::PrivateDisplay::Lifetime::untilDropped);
  Windows windows(display.name());
  Follower follower([&](MainLoop& loop) { return newX11FocusSource(loop, display.name().c_str()); });
  ASSERT_TRUE(follower.ok());
  // Both windows open after the source has started, so it learns of them through CreateNotify and
  // sets its focus mask on them then.
  xcb_window_t editor = windows.open("code", "Code", "main.cc");
  xcb_window_t player = windows.open("vlc", "vlc", "VLC media player");
  windows.focus(editor);
  auto first = follower.next(of("Code"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "main.cc");
  windows.focus(player);
  EXPECT_TRUE(follower.next(of("vlc")));
}

TEST(X11FocusSource, NoDisplayGivesNoSource) {
  auto loop = newPollMainLoop();
  // xcb_connect reports failure through a connection in an error state, which the factory checks
  // before it reads any screen.
  EXPECT_EQ(newX11FocusSource(*loop, ":9999"), nullptr);
}

}  // namespace
}  // namespace velto::platform::linux_focus
