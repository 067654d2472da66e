#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace velto::shell {

using Environment = std::function<const char*(const char*)>;

// Values the entry point sets once, before anything else runs.
struct Process {
  std::string productName = "Velto";
  std::filesystem::path root;    // the bundle folder
  std::filesystem::path helper;  // root + Contents/Helpers/velto-core
  bool checkingUI = false;       // the interface self-test was selected
  std::vector<std::string> arguments;
  Environment environment;

  bool hasArgument(const std::string& name) const;
};

// Computes the process-wide values from the command line, the environment
// and the bundle folder. The interface self-test is selected by "--ui-test"
// together with R63_TEST_NO_HARDWARE set to exactly "1".
Process processValues(std::vector<std::string> arguments, Environment environment,
                      const std::filesystem::path& root);

// The service self-test pass-through: runs the service with "--self-test"
// on this process's own standard output and error and answers the status to
// exit with: the service's exit status, N for a service killed by signal N,
// and 1 when it cannot be started.
int runServiceSelfTest(const Process& process, platform::ProcessLauncher& launcher);

}  // namespace velto::shell
