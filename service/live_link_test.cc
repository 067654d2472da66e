// The live link on its own thread and loop, hosting the real runtime on
// fakes of the keyboard, the virtual keyboard and the firmware tools' lock.
#include "service/live_link.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/testing/catalog_places.h"
#include "live/testing/fake_devices.h"
#include "live/testing/fake_outputs.h"
#include "platform/linux/poll_main_loop.h"
#include "service/settings_schema.h"

namespace velto::service {
namespace {

using namespace std::chrono_literals;
using namespace keys::code;
using live::testing::down, live::testing::up, live::testing::syn, live::testing::Log;
using json = Json;

// The factory keymap's code of control k1.
constexpr std::uint16_t k1 = key_q;

// Keeps the fakes and the real runtime built on them together, so one pointer gives a test both
// the keyboard side (`source`) and the typed side (`outputs`). The initializer list names only
// `runtime_`, yet the fakes are ready for it, because members are constructed in the order they
// are declared.
struct FakeHost final : LiveHost {
  explicit FakeHost(platform::MainLoop& loop)
      : runtime_(live::Platform{.loop = loop,
                                .source = source,
                                .outputs = outputs,
                                .keymap = nullptr,
                                .typer = nullptr,
                                .upgradeLock = lock,
                                .identity = identity,
                                .statePublished = {}},
                 live::testing::catalogPlaces()) {
    identity.close();
  }
  live::Runtime& runtime() override { return runtime_; }

  live::testing::FakeSource source;
  live::testing::FakeOutputs outputs;
  live::testing::FakeLock lock;
  live::testing::FakeIdentity identity;

 private:
  live::Runtime runtime_;  // after the fakes it runs on, so it goes first
};

// Starts from the schema's defaults and replaces the switch, the bindings and the pin. `pinned`
// picks whose bindings take effect: config(true, bindings, "coding") uses the "coding" entry of
// `bindings`.
json config(bool enabled, json bindings = json::object(), std::string pinned = "office") {
  auto settings = defaultSettings();
  settings["keyboard_live"]["enabled"] = enabled;
  settings["bindings"] = std::move(bindings);
  settings["pinned_profile"] = std::move(pinned);
  return settings;
}

class LiveLinkTest : public testing::Test {
 protected:
  // A link whose host the test reaches on the link's own loop. The first
  // `failures` hosts cannot be made.
  std::unique_ptr<LiveLink> start(int failures = 0) {
    // The factory runs later, on the link's thread, when an enabled snapshot arrives; start() does
    // not wait for it. It captures the fixture, so the link must end first, as a local of the test
    // body does.
    return std::make_unique<LiveLink>(platform::newPollMainLoop, [this, failures](platform::MainLoop& loop) {
      // `made_` counts attempts, failed ones included. With `failures` = 1 the first call compares
      // 0 < 1 and throws; the second compares 1 < 1 and goes on to build the host.
      if (made_++ < failures) throw std::runtime_error("no udev here");
      loop_ = &loop;
      auto host = std::make_unique<FakeHost>(loop);
      host_ = host.get();
      return host;
    });
  }

  // Runs `task` on the link's loop and waits for it.
  template <typename Task>
  auto onLoop(Task task) {
    // Capturing by reference is sound because get() blocks until the task has set its value. That
    // wait also means a call from the loop itself would deadlock, and that a host must have been
    // made, since the factory is what fills `loop_`.
    std::promise<decltype(task())> done;
    loop_.load()->post([&] {
      // A promise<void> takes no value, so a task that returns nothing needs its own branch.
      if constexpr (std::is_void_v<decltype(task())>) {
        task();
        done.set_value();
      } else {
        done.set_value(task());
      }
    });
    return done.get_future().get();
  }

  // Waits, at most 5 s, until the link's answer is as `wanted` says.
  template <typename Wanted>
  json awaitDescribed(const LiveLink& link, Wanted wanted) {
    // On a timeout the last answer is returned as it is, so the caller has to check it.
    auto until = std::chrono::steady_clock::now() + 5s;
    auto described = link.describe();
    while (!wanted(described) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      described = link.describe();
    }
    return described;
  }

  // Press, release and reading the log share one task, so no other task of the loop can come
  // between them.
  Log pressAndRelease(std::uint16_t code) {
    return onLoop([&] {
      host_->source.press(1, code);
      host_->source.release(1, code);
      return host_->outputs.take();
    });
  }

  // Atomic because the link's thread writes them while the test's thread reads them.
  std::atomic<int> made_{0};
  std::atomic<platform::MainLoop*> loop_{nullptr};
  // A plain pointer will do: it is set on the loop and followed only inside onLoop() tasks. The
  // link owns the host, so the pointer dangles once the link has stopped.
  FakeHost* host_ = nullptr;
};

const auto isRunning = [](const json& live) { return live["running"] == true; };

TEST_F(LiveLinkTest, TheRuntimeTakesEachSnapshotOnItsOwnLoop) {
  auto link = start();
  link->settingsChanged(config(false));
  EXPECT_EQ(awaitDescribed(*link, [](const json& live) { return !live["reason"].get<std::string>().empty(); })["reason"],
            "实时连接已关闭。");
  // applyOnLoop() returns before calling the factory when there is no host and the snapshot is
  // disabled.
  EXPECT_EQ(made_, 0) << "a link that stays off opens nothing";

  const json bindings = {{"office", {{"k1", "key:Ctrl+Shift+K"}}}, {"coding", {{"k1", "key:F5"}}}};
  link->settingsChanged(config(true, bindings));
  ASSERT_EQ(awaitDescribed(*link, isRunning)["running"], true);
  // Taking the log here and dropping it keeps the effects of plugging in out of the comparison
  // below.
  onLoop([&] {
    host_->source.plug(1);
    host_->outputs.take();
  });
  // Modifiers go down in the chord's order and are synced before K; on release K goes up first,
  // then the modifiers in reverse.
  EXPECT_EQ(pressAndRelease(k1), (Log{down(key_leftctrl), down(key_leftshift), syn, down(key_k), syn, up(key_k),
                                      up(key_leftshift), up(key_leftctrl), syn}));
  auto live = link->describe();
  EXPECT_EQ(live["last_control"], "k1");
  EXPECT_EQ(live["profile"], "office");
  ASSERT_EQ(live["devices"].size(), 1u);
  EXPECT_EQ(live["devices"][0]["grab"], "grabbed");
  EXPECT_EQ(live["devices"][0]["node"], "/dev/input/event1");
  EXPECT_EQ(live["output"], "uinput");

  // The same bindings under another pin: k1 must now give F5. The wait is on `profile`, which
  // liveReport() takes from the runtime's own state when that names one.
  link->settingsChanged(config(true, bindings, "coding"));
  awaitDescribed(*link, [](const json& live) { return live["profile"] == "coding"; });
  EXPECT_EQ(pressAndRelease(k1), (Log{down(key_f5), syn, up(key_f5), syn}));

  link->settingsChanged(config(false, bindings, "coding"));
  EXPECT_EQ(awaitDescribed(*link, [](const json& live) { return live["running"] == false; })["enabled"], false);
  // Turning the link off goes through the runtime's apply() and leaves the host in place, so
  // `host_` may still be followed here and `made_` stays at 1.
  EXPECT_FALSE(onLoop([&] { return host_->outputs.exists(); })) << "live off keeps no virtual keyboard";
  EXPECT_EQ(made_, 1);
}

TEST_F(LiveLinkTest, StoppingReleasesEveryKeyTheRuntimeHolds) {
  auto link = start();
  link->settingsChanged(config(true, {{"office", {{"k1", "key:Ctrl+K"}}}}));
  ASSERT_EQ(awaitDescribed(*link, isRunning)["running"], true);
  onLoop([&] {
    host_->source.plug(1);
    host_->source.press(1, k1);  // and held
  });
  // The host is gone once the link stops; its log lives on.
  auto log = onLoop([&] { return host_->outputs.log; });
  EXPECT_EQ(*log, (Log{down(key_leftctrl), syn, down(key_k), syn}));
  link->stop();
  // The press above filled the first four entries, so those from index 4 on were written by
  // stop(). It joins the thread before returning, so the log can be read here without going
  // through the loop.
  EXPECT_EQ(Log(log->begin() + 4, log->end()), (Log{up(key_k), up(key_leftctrl), syn}));
  link->settingsChanged(config(false));  // after the end: heard, not applied, no crash
  // With the host gone the answer comes from `asked_`, which offerLocked() updates before it looks
  // at `stopped_`.
  EXPECT_EQ(link->describe()["enabled"], false);
}

TEST_F(LiveLinkTest, AHostThatCannotBeMadeIsTriedAgainWhenTheLinkIsTurnedOnAgain) {
  auto link = start(1);
  link->settingsChanged(config(true));
  // Until the attempt has failed the reason says the link is starting, so the wait looks for the
  // exception's own text.
  auto live = awaitDescribed(*link, [](const json& live) {
    return live["reason"].get<std::string>().find("no udev here") != std::string::npos;
  });
  EXPECT_EQ(live["running"], false);
  EXPECT_NE(live["reason"].get<std::string>().find("未能启动"), std::string::npos) << live;
  // The disabled snapshot leaves the host unmade and the old failure in place; the enabled one
  // after it calls the factory again, which makes two attempts in all.
  link->settingsChanged(config(false));
  link->settingsChanged(config(true));
  EXPECT_EQ(awaitDescribed(*link, isRunning)["running"], true);
  EXPECT_EQ(made_, 2);
}

// The constructor that takes a reason starts no thread, so describe() can be checked at once.
// Settings still reach `asked_`, which is where "meeting" and the enabled switch come from.
TEST(LiveLink, ALinkThatNeverRunsSaysWhyAndKeepsWhatTheSettingsAsk) {
  LiveLink link("测试环境不接管键盘。");
  link.settingsChanged(config(true, json::object(), "meeting"));
  auto live = link.describe();
  EXPECT_EQ(live["enabled"], true);
  EXPECT_EQ(live["running"], false);
  EXPECT_EQ(live["profile"], "meeting");
  EXPECT_EQ(live["reason"], "测试环境不接管键盘。");
  // That constructor already set `stopped_`, so this returns at the first check with no thread to
  // join.
  link.stop();
}

}  // namespace
}  // namespace velto::service
