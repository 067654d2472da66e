#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/json.h"

#include "live/runtime.h"
#include "platform/child_process.h"
#include "platform/main_loop.h"
#include "service/api.h"
#include "service/catalog.h"
#include "service/dashboard_model.h"
#include "service/meter_supervisor.h"
#include "service/record_stream.h"

namespace velto::service {

// Feeds the record stream from what happens: the clock once a second, the
// status word and program steps whenever the settings, the live runtime, the
// microphone or the pages' views change them, and the microphone helper's
// state. Runs on a thread and loop of its own; every call from outside only
// hands something over and never waits on the loop, so the runtime's key
// path, which tells it of each new state, costs one atomic exchange.
class DashboardFeed final : public DashboardView {
 public:
  using LiveStateSource = std::function<std::shared_ptr<const live::LiveState>()>;
  using MakeMainLoop = std::function<std::unique_ptr<platform::MainLoop>()>;

  DashboardFeed(const Catalog& catalog, RecordStream& stream, MakeMainLoop makeLoop,
                platform::ProcessLauncher& launcher, std::filesystem::path helper);
  ~DashboardFeed() override;
  DashboardFeed(const DashboardFeed&) = delete;
  DashboardFeed& operator=(const DashboardFeed&) = delete;

  // Where the runtime's state is read; before the first liveStateChanged().
  void readLiveStateFrom(LiveStateSource source);
  // The runtime published a new state. Called from one thread at a time
  // (the runtime's loop): the state goes into a lock-free queue, so every
  // press, release and program step is shown even when several come in
  // one turn of the feed; when the queue is full the feed reads the latest.
  void liveStateChanged(std::shared_ptr<const live::LiveState> state);
  // A change whose state is to be read from the source.
  void liveStateChanged();

  void settingsChanged(const Json& config) override;
  bool view(std::uint64_t stream, bool visible, const std::string& profile) override;
  Json microphone() override;

  // Ends the thread, and the helper with it. Calling it again does nothing.
  void stop();

 private:
  void run(const MakeMainLoop& makeLoop);
  void wake();
  void refresh();
  void show();
  void tick();
  void checkStatus();
  void statusLine(std::string text);
  void publishMeter();
  Json meterJson() const;

  const Catalog& catalog_;
  RecordStream& stream_;
  platform::ProcessLauncher& launcher_;
  std::filesystem::path helper_;

  std::thread thread_;
  mutable std::mutex mutex_;
  platform::MainLoop* loop_ = nullptr;  // while the thread runs it
  bool stopped_ = false;
  LiveStateSource liveState_;
  std::atomic<bool> woken_{false};
  static constexpr std::size_t queueSize = 64;
  std::array<std::shared_ptr<const live::LiveState>, queueSize> queue_;
  std::atomic<std::size_t> queueHead_{0};  // written by the runtime's thread
  std::atomic<std::size_t> queueTail_{0};  // written by the feed's thread
  std::atomic<bool> overflowed_{false};

  // On the loop only.
  std::unique_ptr<DashboardModel> model_;
  std::unique_ptr<MeterSupervisor> meter_;
  std::string lastStatus_;
  std::string lastMeter_;
  std::string lastHeld_;
  bool queued_ = false;  // the runtime has told of its states through the queue
  pid_t checking_ = -1;
  platform::UniqueFd checkOutput_;
  std::string checkText_;

  // Read by the API's thread.
  std::string permission_ = "CHECKING";  // the helper's --status answer
  MeterSupervisor::Report report_;
};

}  // namespace velto::service
