/*
 * Checks with real environment variables that StartupEnvironment defines absent ones for its
 * lifetime and removes them afterwards, and that a value already present survives both its
 * constructor and destructor.
 */
#include "platform/linux/gtk_startup_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velto::platform {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(StartupEnvironment, SetsWhileItLivesAndLeavesNothingBehind) {
  unsetenv("VELTO_TEST_STARTUP_A");
  unsetenv("VELTO_TEST_STARTUP_B");
  {
    StartupEnvironment startup({{"VELTO_TEST_STARTUP_A", "1"}, {"VELTO_TEST_STARTUP_B", "/dev/null"}});
    EXPECT_EQ(variable("VELTO_TEST_STARTUP_A"), "1");
    EXPECT_EQ(variable("VELTO_TEST_STARTUP_B"), "/dev/null");
  }
  EXPECT_EQ(variable("VELTO_TEST_STARTUP_A"), std::nullopt);
  EXPECT_EQ(variable("VELTO_TEST_STARTUP_B"), std::nullopt);
}

TEST(StartupEnvironment, LeavesTheUsersOwnValueAlone) {
  // An empty value counts as set, because getenv() returns a non-null pointer for it, so neither
  // "0" nor "" may be replaced by "1".
  for (const char* own : {"0", ""}) {
    setenv("VELTO_TEST_STARTUP_OWN", own, 1);
    { StartupEnvironment startup({{"VELTO_TEST_STARTUP_OWN", "1"}}); }
    EXPECT_EQ(variable("VELTO_TEST_STARTUP_OWN"), own);
  }
  unsetenv("VELTO_TEST_STARTUP_OWN");
}

}  // namespace
}  // namespace velto::platform
