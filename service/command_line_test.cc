/*
 * Runs argument lists through parseCommandLine and checks which alternative of Mode comes back,
 * and the process id where there is one.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

namespace velto::service {
namespace {

struct Case {
  std::vector<std::string> args;
  int mode;  // index into Mode
  pid_t parent;
};

TEST(CommandLine, OnlyTheTwoLaunchFormsAreAccepted) {
  // Mode index 0 is usage, 1 the self-test and 2 the shell. 2147483647 is the largest id accepted,
  // and the row with one more is refused.
  const Case cases[] = {
      {{"--self-test"}, 1, 0},
      {{"--shell", "--parent", "4242"}, 2, 4242},
      {{"--shell", "--parent", "2147483647"}, 2, 2147483647},
      {{}, 0, 0},
      {{"--self-test", "--shell"}, 0, 0},
      {{"--shell"}, 0, 0},
      {{"--parent", "1", "--shell"}, 0, 0},
      {{"--shell", "--parent", "0"}, 0, 0},
      {{"--shell", "--parent", "-5"}, 0, 0},
      {{"--shell", "--parent", "+5"}, 0, 0},
      {{"--shell", "--parent", "12x"}, 0, 0},
      {{"--shell", "--parent", ""}, 0, 0},
      {{"--shell", "--parent", "2147483648"}, 0, 0},
      {{"--shell", "--parent", "12", "--extra"}, 0, 0},
      {{"--help"}, 0, 0},
  };
  for (const auto& c : cases) {
    auto mode = parseCommandLine(c.args);
    EXPECT_EQ(mode.index(), static_cast<std::size_t>(c.mode)) << testing::PrintToString(c.args);
    // The id is compared only when a shell was recognised, so the 0 in the other rows is a filler.
    if (auto* shell = std::get_if<RunShell>(&mode)) {
      EXPECT_EQ(shell->parent, c.parent);
    }
  }
}

}  // namespace
}  // namespace velto::service
