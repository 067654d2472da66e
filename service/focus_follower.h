#pragma once

#include <functional>
#include <memory>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/focus_source.h"
#include "platform/main_loop.h"
#include "service/active_profile.h"

namespace velto::service {

// Makes the session's focus source on the follower's loop; null, with the
// reason for the page in `why`, when the session offers none.
using MakeFocusSource = std::function<std::unique_ptr<platform::FocusSource>(platform::MainLoop&, std::string& why)>;

// Follows the application in front on a thread and loop of its own, so a
// slow display server or session bus never holds up the key path or the
// HTTP server, and tells `changed` (on that thread) what the service should
// know: whether the focus is followed, and the last application in front
// other than Velto itself. An empty focus (between two windows, an empty
// workspace) keeps the last application: the keyboard does not flip to the
// office profile and back on every switch.
class FocusFollower {
 public:
  FocusFollower(std::function<std::unique_ptr<platform::MainLoop>()> makeLoop, MakeFocusSource makeSource,
                std::function<void(FocusState)> changed);
  ~FocusFollower();  // stops the source and the thread
  FocusFollower(const FocusFollower&) = delete;
  FocusFollower& operator=(const FocusFollower&) = delete;

 private:
  void run(const std::function<std::unique_ptr<platform::MainLoop>()>& makeLoop);
  void startOnLoop();
  void seen(const platform::FocusedApp& app);

  MakeFocusSource makeSource_;
  std::function<void(FocusState)> changed_;
  platform::MainLoop* loop_ = nullptr;
  std::unique_ptr<platform::FocusSource> source_;  // the loop's thread only
  FocusState state_;                               // the loop's thread only
  std::thread thread_;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable started_;
};

}  // namespace velto::service
