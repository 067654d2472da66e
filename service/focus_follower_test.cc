// The follower between a focus source and the service: what it reports, what
// it keeps, and its end.
#include "service/focus_follower.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "platform/linux/poll_main_loop.h"

namespace velto::service {
namespace {

using namespace std::chrono_literals;
using platform::FocusedApp;

// A source the test drives: what it is told to report runs on its loop.
class ScriptedSource final : public platform::FocusSource {
 public:
  // An empty `refuse` makes start succeed; other text makes it fail with that text as the error.
  ScriptedSource(platform::MainLoop& loop, std::string refuse) : loop_(loop), refuse_(std::move(refuse)) {}
  std::string kind() const override { return "x11"; }
  bool start(std::function<void(const FocusedApp&)> changed, std::string& error) override {
    if (!refuse_.empty()) {
      error = refuse_;
      return false;
    }
    changed_ = std::move(changed);
    return true;
  }
  void report(FocusedApp app) {
    // The application is captured by value because the task may run after report has returned.
    // changed_ is set by start, so a test must see the follower's first state before reporting.
    loop_.post([this, app] { changed_(app); });
  }

 private:
  platform::MainLoop& loop_;
  std::string refuse_;
  std::function<void(const FocusedApp&)> changed_;
};

// Carries states from the follower's thread, which pushes them, to the test's thread, which takes
// them in order.
class Heard {
 public:
  void push(FocusState state) {
    std::lock_guard lock(mutex_);
    states_.push_back(std::move(state));
    arrived_.notify_all();
  }
  std::optional<FocusState> next() {
    std::unique_lock lock(mutex_);
    // A state that never comes ends in nullopt after five seconds rather than a hung test.
    if (!arrived_.wait_for(lock, 5s, [&] { return !states_.empty(); })) return std::nullopt;
    FocusState state = states_.front();
    states_.pop_front();
    return state;
  }
  // True when nothing arrives within 100 ms. A state already queued makes it false at once, and it
  // stays queued for next.
  bool quiet() {
    std::unique_lock lock(mutex_);
    return !arrived_.wait_for(lock, 100ms, [&] { return !states_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<FocusState> states_;
};

TEST(FocusFollower, ReportsApplicationsButNotVeltoNorTheGapsBetween) {
  Heard heard;
  // Hands the source's address from the loop's thread to the test. The follower keeps ownership,
  // so the pointer is good only while the follower lives. `heard` and `made` are declared first so
  // they outlast the follower's thread, which its destructor joins.
  std::promise<ScriptedSource*> made;
  FocusFollower follower(
      platform::newPollMainLoop,
      [&](platform::MainLoop& loop, std::string&) {
        auto source = std::make_unique<ScriptedSource>(loop, "");
        made.set_value(source.get());
        return source;
      },
      [&](FocusState state) { heard.push(std::move(state)); });
  ScriptedSource* source = made.get_future().get();
  auto first = heard.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->following);
  EXPECT_EQ(first->backend, "x11");
  // ScriptedSource reports nothing from start, so the first state has no application yet.
  EXPECT_FALSE(first->app);

  source->report({.wmClass = "XTerm"});
  auto terminal = heard.next();
  ASSERT_TRUE(terminal && terminal->app);
  EXPECT_EQ(terminal->app->wmClass, "XTerm");

  // None of these three may reach `changed`: the first is empty, the second is Velto's own window,
  // and the third equals the XTerm still kept. Had either of the first two replaced it, the third
  // would be heard as a change.
  source->report({});                                     // the gap between two windows
  source->report({.wmClass = "Velto", .instance = "velto"});  // the settings window
  source->report({.wmClass = "XTerm"});                   // back: nothing new
  EXPECT_TRUE(heard.quiet());

  // Same class but another title, so it differs from the kept application and is reported.
  source->report({.wmClass = "XTerm", .title = "vim"});
  auto retitled = heard.next();
  ASSERT_TRUE(retitled && retitled->app);
  EXPECT_EQ(retitled->app->title, "vim");
}

// Covers both ways to fail: the factory returns null with its reason in `why`, or the source is
// made but its start refuses. Both must give one state with the reason unchanged.
TEST(FocusFollower, SaysWhyWhenTheSessionCannotBeFollowed) {
  struct Case {
    bool make;
    std::string refuse;
    std::string reason;
  } cases[] = {
      {false, "", "没有图形会话"},
      {true, "GNOME Shell 扩展未启用", "GNOME Shell 扩展未启用"},
  };
  for (const Case& c : cases) {
    Heard heard;
    FocusFollower follower(
        platform::newPollMainLoop,
        [&](platform::MainLoop& loop, std::string& why) -> std::unique_ptr<platform::FocusSource> {
          if (!c.make) {
            why = c.reason;
            return nullptr;
          }
          return std::make_unique<ScriptedSource>(loop, c.refuse);
        },
        [&](FocusState state) { heard.push(std::move(state)); });
    auto state = heard.next();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->following);
    EXPECT_EQ(state->reason, c.reason);
  }
}

}  // namespace
}  // namespace velto::service
