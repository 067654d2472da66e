// The real velto-core following the application in front on a private X
// server with openbox: the profile the rules choose, the pinned one, and
// its own settings window left out.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/focus/testing/desktop_session.h"
#include "platform/linux/focus/testing/x_windows.h"
#include "service/testing/http_client.h"
#include "service/testing/service_process.h"
#include "service/testing/temp_dir.h"
#include "tests/recovery/private_display.h"

namespace {

using namespace velto::service;
using namespace std::chrono_literals;
using nlohmann::json;
namespace focus = velto::platform::linux_focus::testing;

class VeltoCoreFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    wm_ = focus::spawnDetached({"openbox", "--sm-disable"},
                               {"PATH=" + velto::testing::searchPath(), "DISPLAY=" + display_.name()});
    ASSERT_GT(wm_, 0);
    ASSERT_TRUE(focus::DesktopSession::waitUntil(
        [&] {
          return focus::runToEnd({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"},
                                 {"PATH=" + velto::testing::searchPath(), "DISPLAY=" + display_.name()}) == 0;
        },
        10s));
    // The live link stays off: the focus is followed all the same, and no
    // keyboard of this machine is touched.
    service_ = std::make_unique<ServiceProcess>(
        VELTO_CORE_PATH, std::vector<std::string>{"--shell", "--parent", std::to_string(getpid())},
        dir_.path() / "settings.json",
        std::vector<std::string>{"DISPLAY=" + display_.name(), "XDG_CURRENT_DESKTOP=", "WAYLAND_DISPLAY=",
                                 "XDG_SESSION_TYPE=x11", "DBUS_SESSION_BUS_ADDRESS="});
    ASSERT_TRUE(service_->readEntry(port_, token_));
  }
  void TearDown() override {
    service_.reset();
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      velto::testing::waitFor(wm_, std::chrono::seconds(5));
    }
  }

  json call(const std::string& name, const json& body = json::object()) {
    auto reply = callApi(port_, token_, name, body.dump());
    if (!reply || reply->status != 200) return nullptr;
    return json::parse(reply->body);
  }

  // The live call's focus part once `done` holds, or its last answer; `act`
  // is done again every second meanwhile (a window manager ignores the
  // activation of a window it has not taken in yet).
  json focusAfter(const std::function<void()>& act, const std::function<bool(const json&)>& done) {
    json last;
    for (int i = 0; i < 10; ++i) {
      act();
      if (focus::DesktopSession::waitUntil(
              [&] {
                last = call("live")["live"]["focus"];
                return done(last);
              },
              1s))
        break;
    }
    return last;
  }

  velto::testing::PrivateDisplay display_{velto::testing::PrivateDisplay::Lifetime::untilDropped};
  TempDir dir_;
  pid_t wm_ = -1;
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
  std::string token_;
};

TEST_F(VeltoCoreFocus, TheRulesChooseTheProfileOfTheApplicationInFront) {
  focus::Windows windows(display_.name());
  xcb_window_t terminal = windows.open("xterm", "XTerm", "shell");
  xcb_window_t settings = windows.open("velto", "Velto", "Velto");
  xcb_window_t editor = windows.open("code", "Code", "main.cc");

  json seen = focusAfter([&] { windows.activate(terminal); }, [](const json& f) { return f["profile"] == "terminal"; });
  EXPECT_EQ(seen["profile"], "terminal") << seen.dump();
  EXPECT_EQ(seen["backend"], "x11");
  EXPECT_EQ(seen["mode"], "follow");
  EXPECT_EQ(seen["app"]["wm_class"], "XTerm");
  EXPECT_TRUE(seen["rule"].is_number());

  // The settings window in front keeps the profile of the application the
  // user came from.
  windows.activate(settings);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call("live")["live"]["focus"]["app"]["wm_class"], "XTerm");

  EXPECT_EQ(focusAfter([&] { windows.activate(editor); }, [](const json& f) { return f["profile"] == "coding"; })["profile"],
            "coding");

  // Pinned: the application in front no longer decides.
  ASSERT_FALSE(call("pin-profile", {{"profile", "media"}}).is_null());
  json pinned =
      focusAfter([&] { windows.activate(terminal); }, [](const json& f) { return f["app"]["wm_class"] == "XTerm"; });
  EXPECT_EQ(pinned["profile"], "media");
  EXPECT_EQ(pinned["mode"], "pin");

  // The user's own rules, back to following.
  ASSERT_FALSE(call("profile-rules", {{"rules", json::array({{{"app", "xterm"}, {"title", ""}, {"profile", "gaming"}}})}})
                   .is_null());
  ASSERT_FALSE(call("profile-mode", {{"mode", "follow"}}).is_null());
  EXPECT_EQ(focusAfter([] {}, [](const json& f) { return f["profile"] == "gaming"; })["profile"], "gaming");
}

}  // namespace
