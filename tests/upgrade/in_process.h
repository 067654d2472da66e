#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/virtual_clock.h"

namespace velto::testing {

// velto-update run as a function in this process on virtual time: each run is
// a fresh "process" (fresh process-wide values), its standard input a new
// pseudo-terminal with the answer typed, its output collected. The data
// folder and the simulated bus are private to this object.
class InProcessTool {
 public:
  InProcessTool();
  ~InProcessTool();
  InProcessTool(const InProcessTool&) = delete;
  InProcessTool& operator=(const InProcessTool&) = delete;

  struct Result {
    int status;
    std::string output;  // standard output and standard error, interleaved
  };
  Result run(const std::vector<std::string>& args, const std::string& answer);

  const std::filesystem::path& busDir() const { return busDir_; }
  const std::filesystem::path& data() const { return data_; }
  platform::testing::VirtualClock& clock() { return clock_; }

 private:
  std::filesystem::path root_, data_, busDir_, package_;
  platform::testing::VirtualClock clock_;
};

}  // namespace velto::testing
