/*
 * Tables of inputs pin the option spellings and the printed status words, fallbacks included.
 */
#include "microphone/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace velto::microphone {
namespace {

TEST(CommandLineTest, TakesExactlyOneExactArgument) {
  struct Case {
    std::vector<const char*> arguments;
    Mode mode;
  } cases[] = {
      {{"--status"}, Mode::status},
      {{"--self-test"}, Mode::selfTest},
      {{"--meter"}, Mode::meter},
      {{}, Mode::invalid},
      {{"--status", "--meter"}, Mode::invalid},
      {{"--Status"}, Mode::invalid},
      {{"--meter "}, Mode::invalid},
      {{"status"}, Mode::invalid},
      {{""}, Mode::invalid},
  };
  for (const Case& c : cases) {
    // With no arguments there is no element 0 to print, so the label is a fixed text.
    EXPECT_EQ(modeFor(c.arguments), c.mode) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

// The statuses are bare numbers, not the platform constants, so a change in those constants'
// values fails here; 1, 4, 99 and -1 take the default branch.
TEST(CommandLineTest, NamesEveryStatusValue) {
  struct Case {
    int status;
    std::string_view name;
  } cases[] = {
      {0, "NOT_DETERMINED"}, {1, "RESTRICTED"}, {2, "DENIED"},     {3, "AUTHORIZED"},
      {4, "RESTRICTED"},     {99, "RESTRICTED"}, {-1, "RESTRICTED"},
  };
  for (const Case& c : cases) EXPECT_EQ(authName(c.status), c.name) << c.status;
}

}  // namespace
}  // namespace velto::microphone
