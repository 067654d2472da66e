#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/child_process.h"
#include "platform/main_loop.h"
#include "platform/unique_fd.h"

namespace velto::service {

// Runs the microphone helper's meter ("--meter") as its parent while it is
// wanted: a pipe on its standard input (closing it ends the helper) and its
// level lines read from its standard output. A helper that cannot start or
// ends while wanted is started again after a wait that doubles from one
// second up to thirty, and the report says why it stopped. One that is no
// longer wanted is told so by the end of its input, and terminated if it is
// still there a second later. Everything runs on the loop it is given.
class MeterSupervisor {
 public:
  struct Report {
    bool wanted = false;
    bool running = false;    // a helper runs now
    std::string problem;     // why the last one stopped or never started, "" when none did
    std::string help;        // the help section for it
    int restarts = 0;        // helpers started again after a failure
  };

  // `level` hears each level line (0-15), and 0 once a helper stops;
  // `changed` hears every change of the report.
  MeterSupervisor(platform::MainLoop& loop, platform::ProcessLauncher& launcher, std::filesystem::path helper,
                  std::function<void(int level)> level, std::function<void()> changed);
  ~MeterSupervisor();
  MeterSupervisor(const MeterSupervisor&) = delete;
  MeterSupervisor& operator=(const MeterSupervisor&) = delete;

  void want(bool wanted);
  Report report() const { return report_; }
  pid_t pid() const { return pid_; }

  // The waits between starts.
  static constexpr std::chrono::milliseconds firstWait{1000};
  static constexpr std::chrono::milliseconds longestWait{30000};
  // How long a helper told to stop may take before it is terminated.
  static constexpr std::chrono::milliseconds stopGrace{1000};

 private:
  void start();
  void readable();
  void line(std::string_view text);
  void exited();
  void stopOutput();
  void retryLater();
  void changed();

  platform::MainLoop& loop_;
  platform::ProcessLauncher& launcher_;
  std::filesystem::path helper_;
  std::function<void(int)> level_;
  std::function<void()> changed_;

  Report report_;
  pid_t pid_ = -1;
  platform::UniqueFd input_, output_;
  std::string partial_;      // a line not yet ended
  bool unavailable_ = false;  // the helper said UNAVAILABLE
  bool sawLevel_ = false;
  bool stopping_ = false;     // told to stop by the end of its input
  platform::MainLoop::SourceId reading_ = 0, exitWatch_ = 0, retry_ = 0, grace_ = 0;
  std::chrono::milliseconds wait_ = firstWait;
};

}  // namespace velto::service
