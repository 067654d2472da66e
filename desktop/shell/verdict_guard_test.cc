// The guard over the interface self-test: however the app ends, one verdict
// line and a status that agrees with it.
#include "desktop/shell/verdict_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

// Writes straight to the descriptor, because the cases end through _exit or a signal and neither
// would flush text held in a stdio buffer.
void say(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

struct Outcome {
  int status;
  std::string out;
  // Both the app and the guard write here, since only standard output goes through the guard's
  // pipe.
  std::string err;
};

// Reads the file from its start and closes `fd`. The rewind is needed because the writers share
// this descriptor's offset and leave it at the end.
std::string contents(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Runs `app` as the guarded child, with this process's standard output and
// error caught in files.
Outcome guarded(const std::function<void()>& app, VerdictGuard limits = {10s, 500ms}) {
  // Text still buffered from before must go out now, or a later flush could land in the capture
  // file.
  std::fflush(nullptr);
  char outName[] = "/tmp/velto-guard-out-XXXXXX", errName[] = "/tmp/velto-guard-err-XXXXXX";
  int out = mkstemp(outName), err = mkstemp(errName);
  // The files live on through their descriptors and vanish once those are closed.
  unlink(outName);
  unlink(errName);
  int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  auto status = standGuard(limits);
  if (!status) {
    app();
    // The child is a copy of the test process, so it must end here and not return into the
    // remaining tests. An app that simply returns thus exits with status 0.
    _exit(0);
  }
  // The real streams come back before the checks run, so that their failure messages are not
  // captured.
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  return {*status, contents(out), contents(err)};
}

TEST(VerdictGuard, EveryEndGivesOneVerdictAndAStatusThatAgrees) {
  struct Case {
    const char* name;
    std::function<void()> app;
    // The status the guard returns, not always the app's: status 0 without a verdict becomes 1, 3
    // stays 3, and SIGABRT after a verdict gives 128 + 6 = 134.
    int status;
    std::string out;
    const char* reason;  // on standard error; none: nothing there
  };
  const Case cases[] = {
      {"a passing test", [] { say("{\"ok\":true,\"ui\":true}\n"); }, 0, "{\"ok\":true,\"ui\":true}\n", nullptr},
      {"the app's own failure", [] { say("{\"ui\":false}\n"), _exit(1); }, 1, "{\"ui\":false}\n", nullptr},
      {"a clean exit without a verdict", [] {}, 1, "{\"ui\":false}\n", "status 0 before its verdict"},
      {"an exit without a verdict", [] { _exit(3); }, 3, "{\"ui\":false}\n", "status 3"},
      {"a crash mid-line", [] { say("Gtk-Message: half"), raise(SIGKILL); }, 1,
       "Gtk-Message: half\n{\"ui\":false}\n", "Killed"},
      {"a verdict, then a crash", [] { say("{\"ui\":true}\n"), raise(SIGABRT); }, 128 + SIGABRT,
       "{\"ui\":true}\n", nullptr},
      {"a line that only looks like one", [] { say("{\"ui\":\"yes\"}\n"); }, 1, "{\"ui\":\"yes\"}\n{\"ui\":false}\n",
       "before its verdict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = guarded(c.app);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    if (c.reason) {
      EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, "");
    }
  }
}

TEST(VerdictGuard, AnAppPastTheDeadlineIsStoppedAndKilledIfItMustBe) {
  for (bool ignoresStop : {false, true}) {
    SCOPED_TRACE(ignoresStop ? "ignores SIGTERM" : "stops on SIGTERM");
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = guarded(
        [ignoresStop] {
          // With SIGTERM ignored, the deadline at 300 ms has no effect on the app, and SIGKILL
          // follows after the grace, at about 600 ms.
          if (ignoresStop) signal(SIGTERM, SIG_IGN);
          for (;;) pause();
        },
        {300ms, 300ms});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "{\"ui\":false}\n");
    EXPECT_NE(outcome.err.find("did not finish within"), std::string::npos) << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(VerdictGuard, ASignalToTheGuardStopsTheAppWithAFailedVerdict) {
  Outcome outcome = guarded([] {
    // The parent is the test process itself; it survives because standGuard installs its handlers
    // before the fork.
    kill(getppid(), SIGHUP);
    for (;;) pause();
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "{\"ui\":false}\n");
  EXPECT_NE(outcome.err.find("stopped by Hangup"), std::string::npos) << outcome.err;
}

TEST(VerdictGuard, OutputOfProgramsTheAppLeftBehindDoesNotHoldTheVerdict) {
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = guarded([] {
    // A grandchild keeps the output open long after the app has gone.
    if (fork() == 0) {
      // The sleeper inherited the pipe, so no end-of-file comes for 3 s; the guard stops draining
      // min(500, 2000) = 500 ms after it has noticed the app's end.
      sleep(3);
      _exit(0);
    }
    say("{\"ui\":true}\n");
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "{\"ui\":true}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace velto::shell
