#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace velto::platform {
namespace {

// What the child holds besides its three standard streams, as the child
// itself lists them (the shell's own test builtin opens nothing).
constexpr const char* listDescriptors =
    "for n in $(seq 3 64); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; true";

TEST(PosixProcessLauncher, TheChildGetsOnlyItsStandardStreams) {
  // Held by this process without close-on-exec, as some libraries do.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto child = posixProcessLauncher().launchPiped("/bin/sh", {"-c", listDescriptors});
  ASSERT_TRUE(child);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(child->output.get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  EXPECT_TRUE(posixProcessLauncher().reap(child->pid).exited);
  EXPECT_EQ(output, "");
  close(stray);
}

TEST(PosixProcessLauncher, AProgramRunToTheEndGetsOnlyItsStandardStreams) {
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  // The child writes to this process's standard output: a file, for now.
  char path[] = "/tmp/velto-fds-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  auto status = posixProcessLauncher().runToEnd("/bin/sh", {"-c", listDescriptors});
  dup2(saved, STDOUT_FILENO);
  close(saved);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  char buffer[256] = {};
  EXPECT_EQ(pread(file, buffer, sizeof buffer - 1, 0), 0) << buffer;
  close(file);
  unlink(path);
  close(stray);
}

// The conversing child hears its input and ends when it is closed, holding
// no other descriptor of ours meanwhile.
TEST(PosixProcessLauncher, AConversingChildReadsItsInputUntilItIsClosed) {
  auto child = posixProcessLauncher().launchConversing("/bin/sh", {"-c", std::string(listDescriptors) + "; cat"});
  ASSERT_TRUE(child);
  ASSERT_EQ(write(child->input.get(), "hello\n", 6), 6);
  child->input.close();
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(child->output.get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  auto status = posixProcessLauncher().reap(child->pid);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(output, "hello\n");
}

}  // namespace
}  // namespace velto::platform
