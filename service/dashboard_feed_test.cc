// The feed between the live runtime (on fakes of its devices) and a page's
// record stream on the real server: a press on the keyboard becomes the
// status word and held controls the page shows, a program's steps become
// step records.
#include "service/dashboard_feed.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/testing/live_bed.h"
#include "platform/linux/poll_main_loop.h"
#include "service/server.h"
#include "service/settings_schema.h"
#include "service/settings_store.h"
#include "service/testing/http_client.h"
#include "service/testing/page_catalog.h"
#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace keys::code;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

struct DashboardFeedTest : ::testing::Test {
  TempDir dir;
  SettingsStore store{dir.path() / "settings.json", pageCatalog()};
  Api api{store, defaultSettings()};
  RecordStream stream;
  // No helper in this folder: wanting the microphone fails to start it.
  DashboardFeed feed{pageCatalog(), stream, platform::newPollMainLoop, platform::posixProcessLauncher(),
                     dir.path() / "velto-microphone"};
  live::testing::LiveBed bed{{.keymap = true, .typer = true, .published = [this] {
    if (bed.runtime) feed.liveStateChanged(bed.state());
  }}};
  PageServer server{dir.path(), std::string(token), api};
  std::thread serving;
  std::optional<HttpConnection> page;
  std::string received;

  void SetUp() override {
    feed.readLiveStateFrom([this] { return bed.state(); });
    api.attachDashboard(&feed);
    server.attachStream(&stream);
    ASSERT_TRUE(server.bind());
    serving = std::thread([this] { server.serve(); });
    ASSERT_EQ(api.call("pin-profile", R"({"profile": "chatgpt"})").status, 200);
    ASSERT_EQ(api.call("binding", R"({"app": "chatgpt", "control": "k1", "binding": "key:F5"})").status, 200);
    live::LiveSettings settings;
    settings.enabled = true;
    settings.profile = "chatgpt";
    settings.bindings = {{"k1", "F5"}};
    settings.programName = "Demo";
    settings.program["k3"] = {{live::Action::Kind::key, "A", "", 0}, {live::Action::Kind::delay, "", "", 100},
                              {live::Action::Kind::key, "B", "", 0}};
    bed.enable(settings);
    bed.source.plug(1);
    page.emplace(server.port());
    page->send(httpRequest("GET", "/api/stream", apiHeaders(server.port(), token)));
  }
  void TearDown() override {
    feed.stop();
    server.stop();
    serving.join();
  }

  // Reads the stream until `text` has come; what came before it is gone.
  bool sees(std::string_view text) {
    auto deadline = Clock::now() + 5s;
    std::size_t found;
    while ((found = received.find(text)) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{page->fd(), POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return false;
      char buffer[4096];
      ssize_t count = ::read(page->fd(), buffer, sizeof buffer);
      if (count <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(count));
    }
    received.erase(0, found + text.size());
    return true;
  }
};

constexpr std::uint16_t k1 = key_q, k2 = key_w, k3 = key_e;  // the factory keymap's

TEST_F(DashboardFeedTest, APressLightsTheControlAndTheModeWhileItIsHeld) {
  // Linked, k1 bound, nothing held.
  ASSERT_TRUE(sees("data: @S0001FF0H1\n\n"));
  bed.source.press(1, k2);
  EXPECT_TRUE(sees("event: held\ndata: [\"k2\"]\n\n"));
  EXPECT_TRUE(sees("data: @S0003FF0S1\n\n")) << "k2 held on the AI screen's profile: speech";
  bed.source.release(1, k2);
  EXPECT_TRUE(sees("event: held\ndata: []\n\n"));
  EXPECT_TRUE(sees("data: @S0001FF0H1\n\n"));
  bed.source.unplug(1);
  EXPECT_TRUE(sees("data: @S0001FF0H0\n\n")) << "no keyboard held: not linked";
}

// A tap quicker than the feed's turn still lights, and goes out.
TEST_F(DashboardFeedTest, EveryStateIsShownEvenWhenSeveralComeAtOnce) {
  ASSERT_TRUE(sees("data: @S0001FF0H1\n\n"));
  for (int tap = 0; tap < 3; ++tap) {
    bed.source.press(1, k2);
    bed.source.release(1, k2);
  }
  for (int tap = 0; tap < 3; ++tap) {
    EXPECT_TRUE(sees("data: @S0003FF0S1\n\n")) << tap;
    EXPECT_TRUE(sees("data: @S0001FF0H1\n\n")) << tap;
  }
}

TEST_F(DashboardFeedTest, EachStepOfAProgramAndItsEnd) {
  ASSERT_TRUE(sees("@S0001FF0H1"));
  bed.source.press(1, k3);
  bed.source.release(1, k3);
  EXPECT_TRUE(sees("data: @D1KR0101\n\n"));
  bed.loop.loop.runDue();
  EXPECT_TRUE(sees("data: @D1KR0102\n\n"));
  bed.loop.loop.advance(100ms);
  EXPECT_TRUE(sees("data: @D1KX0103\n\n"));
}

TEST_F(DashboardFeedTest, TheKeyboardHeldOnTheAiProfileWantsTheMicrophoneWhichSaysWhyItCannot) {
  // The meter's state is one object with its members in name order.
  EXPECT_TRUE(sees("无法启动"));
  EXPECT_TRUE(sees("\"wanted\":true"));
  auto answer = feed.microphone();
  EXPECT_EQ(answer["wanted"], true);
  EXPECT_EQ(answer["running"], false);
  EXPECT_EQ(answer["help"], "/help/permissions.html#microphone");
}

}  // namespace
}  // namespace velto::service
