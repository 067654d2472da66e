#include "desktop/shell/launch.h"

#include <algorithm>

namespace velto::shell {

bool Process::hasArgument(const std::string& name) const {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

Process processValues(std::vector<std::string> arguments, Environment environment,
                      const std::filesystem::path& root) {
  Process process;
  process.root = root;
  process.helper = root / "Contents" / "Helpers" / "velto-core";
  process.arguments = std::move(arguments);
  process.environment = std::move(environment);
  if (process.hasArgument("--ui-test")) {
    const char* noHardware = process.environment("R63_TEST_NO_HARDWARE");
    process.checkingUI = noHardware && std::string(noHardware) == "1";
  }
  return process;
}

int runServiceSelfTest(const Process& process, platform::ProcessLauncher& launcher) {
  auto status = launcher.runToEnd(process.helper, {"--self-test"});
  if (!status) return 1;
  // A service killed by a signal passes that signal's number on as the
  // status, the same number a normal exit would carry in its place.
  return status->code;
}

}  // namespace velto::shell
