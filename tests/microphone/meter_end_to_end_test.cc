// The built helper, started by the test bundle's parent program, against a
// real sound server that each test starts for itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/microphone/sound_server.h"

namespace velto::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The product bundle's helper, and the test bundle's copy with its parent.
const std::string kHelper = std::string(VELTO_CONTENTS) + "/Helpers/velto-microphone";
const std::string kParent = std::string(VELTO_METER_BUNDLE) + "/Contents/Helpers/velto-meter-parent";

struct Line {
  std::string text;
  Clock::time_point at;
};

// A running program with a pipe on its standard input and one on its
// standard output, or a given file as standard input.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd = -1) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    int in[2] = {-1, -1};
    if (stdinFd < 0) {
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
      stdinFd = in[0];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid = spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid, 0);
    close(out[1]);
    if (in[0] >= 0) close(in[0]);
    input = in[1];
    output = out[0];
  }

  ~Program() {
    closeInput();
    if (output >= 0) close(output);
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void closeInput() {
    if (input >= 0) close(input);
    input = -1;
  }

  // Reads lines until `until` answers true for the lines so far, end of
  // output, or the limit.
  template <typename Until>
  bool readUntil(Until until, milliseconds limit = milliseconds(10000)) {
    auto deadline = Clock::now() + limit;
    while (!until(lines)) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (readOnce(static_cast<int>(left)) == 0) return until(lines);
    }
    return true;
  }

  // Takes in what has been written so far, without waiting for more, so
  // that what comes afterwards was written afterwards (give or take a line
  // on its way).
  void drain() {
    while (readOnce(0) > 0) {
    }
  }

  // Everything up to end of output.
  void readToEnd() {
    readUntil([](auto&) { return false; }, milliseconds(15000));
  }

  int exitStatus() {
    int status = waitFor(pid);
    pid = -1;
    return status;
  }

  // The exit status when the program ends within the limit, otherwise -1.
  int exitStatusWithin(milliseconds limit) {
    auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(10));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Stops reading and fills the output pipe to the last byte through a
  // write end of our own: at 25 short lines a second the program alone
  // would take minutes to fill its 64 KiB.
  void fillOutput() {
    std::string readEnd = "/proc/self/fd/" + std::to_string(output);
    int stuff = open(readEnd.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(stuff, 0);
    std::string junk(4096, 'j');
    while (write(stuff, junk.data(), junk.size()) > 0) {
    }
    while (write(stuff, "j", 1) > 0) {
    }
    close(stuff);
  }

  std::size_t count(const std::string& text) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.text == text; }));
  }

  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::vector<Line> lines;
  std::string pending;

 private:
  // One poll and at most one read: the bytes read, 0 at end of output, -1
  // when nothing came within the timeout.
  ssize_t readOnce(int timeoutMs) {
    pollfd entry{output, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return -1;
    char buffer[4096];
    ssize_t n = read(output, buffer, sizeof buffer);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      lines.push_back({pending.substr(0, newline), Clock::now()});
      pending.erase(0, newline + 1);
    }
    return n;
  }
};

// A sine into the server's pipe source, until destroyed.
class Feed {
 public:
  Feed(const SoundServer& server, const char* amplitude)
      : pid_(spawn({VELTO_SINE_FEED, server.fifo(), amplitude}, {})) {}
  ~Feed() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitFor(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

auto atLeast(std::size_t n) {
  return [n](const std::vector<Line>& lines) { return lines.size() >= n; };
}

auto saw(const std::string& text) {
  return [text](const std::vector<Line>& lines) { return !lines.empty() && lines.back().text == text; };
}

auto sawLevel(const std::string& level, std::size_t n) {
  return [level, n](const std::vector<Line>& lines) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                  [&](const Line& l) { return l.text == level; })) >= n;
  };
}

// A sine of amplitude 0.5 peaks at -6 dBFS: level 13.
constexpr char kHalf[] = "0.5";
constexpr char kHalfLevel[] = "13";

TEST(MeterEndToEndTest, PrintsALevelEvery40msUntilInputCloses) {
  SoundServer server;
  Feed feed(server, kHalf);
  Program meter({kParent}, server.environment());
  ASSERT_TRUE(meter.readUntil(atLeast(1)));
  ASSERT_TRUE(meter.readUntil(atLeast(31)));
  // 30 intervals at 40 ms: 1.2 s, with generous room for a loaded machine.
  auto span = std::chrono::duration_cast<milliseconds>(meter.lines[30].at - meter.lines[0].at).count();
  EXPECT_GT(span, 900);
  EXPECT_LT(span, 3000);
  EXPECT_GE(meter.count(kHalfLevel), 25u) << "most lines carry the sine's level";
  EXPECT_EQ(meter.count("UNAVAILABLE"), 0u);

  meter.drain();
  std::size_t before = meter.lines.size();
  meter.closeInput();
  meter.readToEnd();
  EXPECT_EQ(meter.exitStatus(), 0);
  EXPECT_LE(meter.lines.size() - before, 2u) << "at most a line already on its way";
  EXPECT_EQ(meter.count("UNAVAILABLE"), 0u);
}


// The signal is sent once metering is seen to run, however long the start
// took on a busy machine; the parent passes it on to the helper.
TEST(MeterEndToEndTest, ParentSigtermEndsQuietly) {
  SoundServer server;
  Feed feed(server, kHalf);
  Program meter({kParent}, server.environment());
  ASSERT_TRUE(meter.readUntil(sawLevel(kHalfLevel, 5)));
  meter.drain();
  std::size_t before = meter.lines.size();
  ASSERT_EQ(kill(meter.pid, SIGTERM), 0);
  meter.readToEnd();
  EXPECT_EQ(meter.exitStatus(), 0);
  EXPECT_LE(meter.lines.size() - before, 2u) << "at most a line already on its way";
  EXPECT_EQ(meter.count("UNAVAILABLE"), 0u);
}

// Kills the meter's parent outright, so it cannot pass anything on, and
// answers the helper's exit status once it ends (-1 if it does not within
// the limit). Standard input stays open: only the parent's exit tells the
// helper to stop. The helper is handed to this process when its parent goes
// (a subreaper), so its status can be read here.
int helperStatusAfterParentDies(Program& meter, milliseconds limit = milliseconds(10000)) {
  EXPECT_EQ(kill(meter.pid, SIGKILL), 0);
  EXPECT_EQ(meter.exitStatus(), 128 + SIGKILL);  // the parent
  meter.readToEnd();  // until the helper closes its output
  int status = 0;
  pid_t helper = -1;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && (helper = waitpid(-1, &status, WNOHANG)) <= 0) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (helper <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MeterEndToEndTest, ParentExitEndsQuietly) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  SoundServer server;
  Feed feed(server, kHalf);
  Program meter({kParent}, server.environment());
  ASSERT_TRUE(meter.readUntil(atLeast(3)));
  meter.drain();
  std::size_t atParentExit = meter.lines.size();
  EXPECT_EQ(helperStatusAfterParentDies(meter), 0);
  EXPECT_LE(meter.lines.size() - atParentExit, 2u) << "at most a line already on its way";
  EXPECT_EQ(meter.count("UNAVAILABLE"), 0u);
}

// A sound server that stops answering (here stopped outright) holds nothing:
// the helper waits for it on its loop, so the parent going still ends it at
// once and quietly; left alone, it gives the server a few seconds and then
// reports the microphone unavailable. Every way out is measured from the
// moment the helper has surely reached the silent server.
TEST(MeterEndToEndTest, ASilentSoundServerHoldsNothing) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    std::function<int(Program&)> end;  // answers the helper's exit status
    int status;
    std::string output;
    milliseconds within;
  } cases[] = {
      {"SIGTERM", [](Program& m) { kill(m.pid, SIGTERM); m.readToEnd(); return m.exitStatus(); }, 0, "", milliseconds(3000)},
      {"parent exits", [](Program& m) { return helperStatusAfterParentDies(m); }, 0, "", milliseconds(3000)},
      {"end of input", [](Program& m) { m.closeInput(); m.readToEnd(); return m.exitStatus(); }, 0, "", milliseconds(3000)},
      {"nothing: the server's time runs out", [](Program& m) { m.readToEnd(); return m.exitStatus(); }, 2,
       "UNAVAILABLE\n", milliseconds(20000)},
  };
  for (const Case& c : cases) {
    SoundServer server;
    server.freeze();
    Program meter({kParent}, server.environment());
    std::this_thread::sleep_for(milliseconds(300));
    auto asked = Clock::now();
    EXPECT_EQ(c.end(meter), c.status) << c.name;
    EXPECT_LT(Clock::now() - asked, c.within) << c.name;
    std::string all;
    for (const Line& l : meter.lines) all += l.text + "\n";
    EXPECT_EQ(all, c.output) << c.name;
  }
}

// A parent that floods standard input (as `cat /dev/zero` would) costs the
// helper one read per tick period: the levels keep coming at their pace.
TEST(MeterEndToEndTest, AFloodOnInputStarvesNothing) {
  SoundServer server;
  Feed feed(server, kHalf);
  Program meter({kParent}, server.environment());
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    std::string zeros(65536, '\0');
    fcntl(meter.input, F_SETFL, O_NONBLOCK);
    while (flooding) {
      if (write(meter.input, zeros.data(), zeros.size()) < 0 && errno == EAGAIN) {
        pollfd entry{meter.input, POLLOUT, 0};
        poll(&entry, 1, 10);
      }
    }
  });
  bool first = meter.readUntil(atLeast(1));
  meter.drain();
  std::size_t before = meter.lines.size();
  std::this_thread::sleep_for(milliseconds(2000));
  meter.drain();
  std::size_t during = meter.lines.size() - before;
  flooding = false;
  flood.join();
  ASSERT_TRUE(first) << "no level while flooded";
  // 50 lines in 2 s at 40 ms; generous room for a loaded machine.
  EXPECT_GE(during, 25u);
  EXPECT_LE(during, 60u);
  EXPECT_GE(meter.count(kHalfLevel), meter.lines.size() * 3 / 4);
  meter.closeInput();
  meter.readToEnd();
  EXPECT_EQ(meter.exitStatus(), 0);
}

TEST(MeterEndToEndTest, NoInputEverMeansUnavailableAfterAboutOneSecond) {
  SoundServer server;  // the pipe source is there, nothing feeds it
  auto started = Clock::now();
  Program meter({kParent}, server.environment());
  meter.readToEnd();
  EXPECT_EQ(meter.exitStatus(), 2);
  ASSERT_EQ(meter.lines.size(), 1u);
  EXPECT_EQ(meter.lines[0].text, "UNAVAILABLE");
  auto after = std::chrono::duration_cast<milliseconds>(meter.lines[0].at - started).count();
  EXPECT_GE(after, 1000);
  EXPECT_LT(after, 8000);
}

// A speaker's monitor is what the server offers when nothing can record:
// metering it would show what is played as the microphone's level.
TEST(MeterEndToEndTest, NoUsableInputMeansUnavailable) {
  for (SoundServer::Inputs inputs : {SoundServer::Inputs::none, SoundServer::Inputs::speakerOnly}) {
    SoundServer server(inputs);
    Program meter({kParent}, server.environment());
    meter.readToEnd();
    EXPECT_EQ(meter.exitStatus(), 2);
    ASSERT_EQ(meter.lines.size(), 1u);
    EXPECT_EQ(meter.lines[0].text, "UNAVAILABLE");
  }
}

TEST(MeterEndToEndTest, NoSoundServerMeansUnavailable) {
  std::vector<std::string> env;
  {
    SoundServer gone(SoundServer::Inputs::none);
    env = gone.environment();
  }
  Program meter({kParent}, env);
  meter.readToEnd();
  EXPECT_EQ(meter.exitStatus(), 2);
  ASSERT_EQ(meter.lines.size(), 1u);
  EXPECT_EQ(meter.lines[0].text, "UNAVAILABLE");
}

TEST(MeterEndToEndTest, SourceRemovedWhileMeteringMeansUnavailable) {
  SoundServer server;
  Feed feed(server, kHalf);
  Program meter({kParent}, server.environment());
  ASSERT_TRUE(meter.readUntil(atLeast(3)));
  ASSERT_EQ(server.pactl({"unload-module", "module-pipe-source"}), 0);
  auto removed = Clock::now();
  ASSERT_TRUE(meter.readUntil(saw("UNAVAILABLE")));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(meter.lines.back().at - removed).count(), 5000);
  meter.readToEnd();
  EXPECT_EQ(meter.exitStatus(), 2);
  EXPECT_EQ(meter.lines.back().text, "UNAVAILABLE");
}

TEST(MeterEndToEndTest, AReaderThatStopsReadingBlocksNothing) {
  SoundServer server;
  Feed feed(server, kHalf);
  Program meter({kParent}, server.environment());
  ASSERT_TRUE(meter.readUntil(atLeast(2)));
  ASSERT_NO_FATAL_FAILURE(meter.fillOutput());
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(waitpid(meter.pid, nullptr, WNOHANG), 0) << "the meter is still running";
  // Reading again: lines the helper wrote before the pipe was full, then the
  // junk, which ends in the first line written after it, then fresh lines.
  std::size_t before = meter.lines.size();
  std::size_t junk = 0;
  auto sixAfterTheJunk = [&](const std::vector<Line>& lines) {
    for (junk = before; junk < lines.size() && lines[junk].text[0] != 'j'; ++junk) {
    }
    return lines.size() >= junk + 7;
  };
  ASSERT_TRUE(meter.readUntil(sixAfterTheJunk, milliseconds(5000)));
  for (std::size_t i = junk + 1; i < meter.lines.size(); ++i) EXPECT_EQ(meter.lines[i].text, kHalfLevel) << i;
  // With the pipe full again, the helper still notices its input closing: a
  // write that waited for the reader would hold it up until we read.
  ASSERT_NO_FATAL_FAILURE(meter.fillOutput());
  std::this_thread::sleep_for(milliseconds(200));
  meter.closeInput();
  EXPECT_EQ(meter.exitStatusWithin(milliseconds(10000)), 0);
}

TEST(MeterEndToEndTest, WithoutAPipeOnInputEndsAtOnceAndSilently) {
  SoundServer server;
  Feed feed(server, kHalf);
  char fileTemplate[] = "/tmp/velto-meter-input-XXXXXX";
  int file = mkstemp(fileTemplate);
  ASSERT_GE(file, 0);
  unlink(fileTemplate);
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  int follower = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(follower, 0);
  for (int input : {file, follower}) {
    Program meter({kParent}, server.environment(), input);
    meter.readToEnd();
    EXPECT_EQ(meter.exitStatus(), 0) << (input == file ? "regular file" : "terminal");
    EXPECT_TRUE(meter.lines.empty());
  }
  close(file);
  close(follower);
  close(terminal);
}

TEST(MeterEndToEndTest, AParentOutsideTheBundleGetsUnavailable) {
  SoundServer server;
  Feed feed(server, kHalf);
  Program meter({kHelper, "--meter"}, server.environment());  // this test program is the parent
  meter.readToEnd();
  EXPECT_EQ(meter.exitStatus(), 2);
  ASSERT_EQ(meter.lines.size(), 1u);
  EXPECT_EQ(meter.lines[0].text, "UNAVAILABLE");
}

// A program that starts the helper for whoever runs it would carry any
// caller through the parent check: the product bundle has none.
TEST(MeterEndToEndTest, TheProductBundleCarriesNoParentProgram) {
  std::filesystem::path contents(VELTO_CONTENTS);
  ASSERT_TRUE(std::filesystem::exists(contents / "Helpers" / "velto-microphone"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(contents))
    EXPECT_NE(entry.path().filename(), "velto-meter-parent") << entry.path();
}

TEST(HelperCommandLineTest, StatusSelfTestAndBadArguments) {
  SoundServer withInput;
  SoundServer withoutInput(SoundServer::Inputs::none);
  SoundServer speakerOnly(SoundServer::Inputs::speakerOnly);
  SoundServer silent;
  silent.freeze();
  std::vector<std::string> noServer;
  {
    SoundServer gone(SoundServer::Inputs::none);
    noServer = gone.environment();
  }
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> env;
    std::string output;
    int status;
  } cases[] = {
      {"status, server with an input", {"--status"}, withInput.environment(), "AUTHORIZED\n", 0},
      {"status, server without input", {"--status"}, withoutInput.environment(), "RESTRICTED\n", 0},
      {"status, server with only a speaker", {"--status"}, speakerOnly.environment(), "RESTRICTED\n", 0},
      {"status, no server", {"--status"}, noServer, "RESTRICTED\n", 0},
      {"status, a server that does not answer", {"--status"}, silent.environment(), "RESTRICTED\n", 0},
      {"self-test", {"--self-test"}, {}, "OK\n", 0},
      {"no argument", {}, {}, "", 64},
      {"two arguments", {"--status", "--meter"}, {}, "", 64},
      {"other case", {"--STATUS"}, {}, "", 64},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kHelper};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto started = Clock::now();
    Program run(argv, c.env);
    run.readToEnd();
    // A silent server is given a few seconds; the client library's own
    // limit would be 30.
    EXPECT_LT(Clock::now() - started, milliseconds(20000)) << c.name;
    std::string all;
    for (const Line& l : run.lines) all += l.text + "\n";
    EXPECT_EQ(all + run.pending, c.output) << c.name;
    EXPECT_EQ(run.exitStatus(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace velto::testing
