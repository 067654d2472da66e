#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::service {

// A velto-core program run as the desktop app runs it, with its standard
// output and error on pipes and R63_TEST_CONFIG pointing at `config`.
// `settings` ("NAME=VALUE") take the place of inherited variables of those
// names; by default R63_TEST_NO_HARDWARE=1, so no test takes over the
// machine's keyboards or makes a virtual one whatever it turns on.
// Killed, if still running, when this goes away.
class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& config,
                 const std::vector<std::string>& settings = {"R63_TEST_NO_HARDWARE=1"});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  int out() const { return out_; }
  int err() const { return err_; }

  // Everything before the first line feed of standard output, waiting at
  // most 20 s.
  std::string firstLine();

  // The entry line's port and token; false when the line is not one.
  bool readEntry(int& port, std::string& token);

  // Waits for the exit and answers the wait status.
  int wait();

  // A "VmRSS"-style field of /proc/PID/status in KiB; nothing when the
  // process or the field is gone.
  std::optional<long> statusKib(const char* field) const;

  static std::string drain(int fd);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace velto::service
