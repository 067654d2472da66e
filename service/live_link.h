#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/json.h"

#include "live/runtime.h"
#include "service/active_profile.h"
#include "platform/main_loop.h"
#include "service/api.h"

namespace velto::service {

// What the live runtime runs on, and the runtime itself: made on the link's
// thread for its loop, used and destroyed there.
class LiveHost {
 public:
  virtual ~LiveHost() = default;
  virtual live::Runtime& runtime() = 0;
};

// Makes the host on the link's loop. May throw; the link then tells the page
// why it does not run.
using MakeLiveHost = std::function<std::unique_ptr<LiveHost>(platform::MainLoop& loop)>;
using MakeMainLoop = std::function<std::unique_ptr<platform::MainLoop>()>;

// Carries the settings to the live runtime and its state back to the page,
// keeping the HTTP thread and the key path apart: the runtime lives on a
// thread of its own, running its own main loop; each settings change
// becomes an immutable snapshot posted to that loop, and the page reads the
// state snapshot the runtime last published. The host is made the first
// time a snapshot turns the link on, so a service whose link stays off
// opens no device and no display connection.
class LiveLink : public LiveLinkView {
 public:
  // A link that runs: starts its thread, which makes its loop with
  // `makeLoop` (a main loop must be made on the thread that runs it).
  LiveLink(MakeMainLoop makeLoop, MakeLiveHost makeHost);
  // A link that never runs in this process; `reason` tells the page why.
  explicit LiveLink(std::string reason);
  ~LiveLink() override;
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;

  void settingsChanged(const Json& config) override;
  Json describe() const override;
  // The runtime's last state; null while no runtime runs. Any thread.
  std::shared_ptr<const live::LiveState> state() const;

  // Any thread: what is in front now. In follow mode a change of the
  // profile it chooses reaches the runtime as a new snapshot; the
  // virtual keyboard stays the same.
  void focusChanged(FocusState focus);

  // Any thread but the link's own: the runtime releases every key it
  // pressed and lets the keyboard go, then the thread ends; returns once it
  // has. Later changes are ignored. Calling it again does nothing.
  void stop();

 private:
  void run(const MakeMainLoop& makeLoop);
  void applyOnLoop(std::shared_ptr<const live::LiveSettings> settings);
  void endOnLoop();
  void fail(std::string why);
  // Under the mutex: the snapshot of config_ with the profile in force, and
  // posted to the loop unless the runtime already has it.
  void offerLocked();

  MakeLiveHost makeHost_;
  mutable std::mutex mutex_;
  std::condition_variable started_;
  bool starting_ = false;
  bool stopped_ = false;
  platform::MainLoop* loop_ = nullptr;        // while the thread runs it
  std::unique_ptr<LiveHost> host_;            // written on the loop only, under the mutex
  std::shared_ptr<const live::LiveSettings> asked_;
  Json config_;                     // the last configuration heard, null before any
  FocusState focus_;
  ActiveProfile active_;
  std::string unavailable_;                   // why the runtime never runs here, "" while it may
  std::string failure_;                       // why the last start failed, "" when it did not
  std::thread thread_;
};

}  // namespace velto::service
