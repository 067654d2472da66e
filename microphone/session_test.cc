#include "microphone/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include "microphone/self_test.h"
#include "platform/testing/fake_main_loop.h"
#include "platform/testing/virtual_clock.h"

namespace velto::microphone {
namespace {

using std::chrono::milliseconds;
namespace authorization = platform::authorization;

struct Exited {
  int status;
};

// The process around the session: checks answer what the test sets, writes
// are recorded (or fail as scripted), exit unwinds back to the test.
class FakeProcess final : public SessionProcess {
 public:
  pid_t parent() override { return 4242; }
  int parentExitFd() override { return pidfd; }
  bool hasSupervisor(pid_t) override {
    ++fullChecks;
    return supervised;
  }
  bool inputIsOpen() override { return supervised; }
  bool hasAppParent(pid_t) override { return appParent; }
  int inputFd() override { return 0; }
  long readInput(char* buffer, std::size_t size) override {
    ++readCalls;
    ReadResult r = reads.empty() ? ReadResult{0, 0} : reads.front();
    if (!reads.empty()) reads.pop_front();
    if (r.n < 0) errno = r.error;
    if (r.n == kFullChunk) r.n = static_cast<long>(size);
    if (r.n > 0) buffer[0] = 'x';
    return r.n;
  }
  long writeOutput(const char* data, std::size_t size) override {
    if (!writeFailures.empty()) {
      WriteFailure f = writeFailures.front();
      writeFailures.pop_front();
      if (f.error != 0) {
        errno = f.error;
        return -1;
      }
      output.append(data, static_cast<std::size_t>(f.written));
      return f.written;
    }
    output.append(data, size);
    return static_cast<long>(size);
  }

  struct ReadResult {
    long n;  // or kFullChunk: as much as was asked for
    int error;
  };
  static constexpr long kFullChunk = -2;
  struct WriteFailure {
    int error;     // errno, or 0 for a short write
    long written;  // bytes of a short write
  };
  bool supervised = true;
  bool appParent = true;
  int pidfd = -1;      // no pidfd: the loop watches the parent's exit
  int fullChecks = 0;  // calls of hasSupervisor
  int readCalls = 0;
  std::deque<ReadResult> reads;
  std::deque<WriteFailure> writeFailures;
  std::string output;

 protected:
  void endProcess(int status) override { throw Exited{status}; }
};

// Where a sound server that stops answering leaves the session waiting.
enum class Silence { none, firstAuthorization, startAuthorization, open, start };

class FakeEngine final : public platform::AudioEngine {
 public:
  FakeEngine(FakeEngine** self, Silence silence, std::function<void()>* held)
      : silence_(silence), held_(held) {
    *self = this;
  }
  void open(std::function<void(platform::InputFormat)> done) override {
    answer(Silence::open, [this, done] { done(format); });
  }
  void start(Receiver r, std::function<void(bool)> done) override {
    receiver = std::move(r);
    answer(Silence::start, [this, done] { done(startSucceeds); });
  }
  // Blocks wait here for the session to collect them, as from a server.
  void collect() override {
    ++collects;
    for (float amplitude : pending) {
      auto samples = selfTestSignal(amplitude);
      platform::AudioBuffer buffer{1, sizeof samples, samples.data()};
      receiver(platform::AudioBufferList(&buffer, 1), 480);
    }
    pending.clear();
  }
  bool isRunning() override { return running; }
  void stop() override { stopped = true; }

  // One block of the self-test signal at this amplitude, for the next collect.
  void deliver(float amplitude) { pending.push_back(amplitude); }

  platform::InputFormat format{48000, 1, platform::sample_format::float32};
  bool startSucceeds = true;
  bool running = true;
  bool stopped = false;
  int collects = 0;
  Receiver receiver;
  std::vector<float> pending;

 private:
  void answer(Silence stage, std::function<void()> give) {
    if (stage == silence_) {
      *held_ = std::move(give);
      return;
    }
    give();
  }
  Silence silence_;
  std::function<void()>* held_;
};

class FakeAudio final : public platform::AudioSystem {
 public:
  void readAuthorization(std::function<void(int)> done) override {
    Silence stage = ++reads == 1 ? Silence::firstAuthorization : Silence::startAuthorization;
    if (stage == silence) {
      held = [this, done] { done(status); };
      return;
    }
    done(status);
  }
  void requestAccess(std::function<void(bool)> done) override {
    requested = true;
    if (answerLater) {
      pendingAnswer = std::move(done);
      return;
    }
    if (grant) status = authorization::authorized;
    done(grant);
  }
  std::unique_ptr<platform::AudioEngine> newEngine() override {
    auto engine = std::make_unique<FakeEngine>(&this->engine, silence, &held);
    engine->format = format;
    engine->startSucceeds = startSucceeds;
    return engine;
  }

  int status = authorization::authorized;
  bool grant = false;
  bool requested = false;
  bool answerLater = false;  // keep the answer in pendingAnswer for the test to give
  std::function<void(bool)> pendingAnswer;
  Silence silence = Silence::none;  // the answer that never comes, kept in held
  std::function<void()> held;
  int reads = 0;
  platform::InputFormat format{48000, 1, platform::sample_format::float32};
  bool startSucceeds = true;
  FakeEngine* engine = nullptr;
};

// A whole session of its own, for table cases.
struct World {
  platform::testing::VirtualClock clock;
  platform::testing::FakeMainLoop loop{clock};
  FakeAudio audio;
  FakeProcess process;
  Session session{loop, clock, audio, process};
};

class SessionTest : public ::testing::Test {
 protected:
  // Runs f, which must end the session; answers the exit status.
  template <typename F>
  int exitStatusOf(F f) {
    try {
      f();
    } catch (const Exited& e) {
      return e.status;
    }
    ADD_FAILURE() << "the session did not end";
    return -1;
  }

  // supervise() and the first step; metering runs afterwards.
  void startMetering() {
    session.supervise();
    loop.runDue();
    ASSERT_NE(audio.engine, nullptr);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::string::size_type start = 0, end;
    while ((end = process.output.find('\n', start)) != std::string::npos) {
      result.push_back(process.output.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(start, process.output.size()) << "output ends in a partial line";
    return result;
  }

  platform::testing::VirtualClock clock;
  platform::testing::FakeMainLoop loop{clock};
  FakeAudio audio;
  FakeProcess process;
  Session session{loop, clock, audio, process};
};

TEST_F(SessionTest, EndsQuietlyWithoutASupervisor) {
  process.supervised = false;
  EXPECT_EQ(exitStatusOf([&] { session.supervise(); }), 0);
  EXPECT_EQ(process.output, "");
}

TEST_F(SessionTest, ReportsUnavailableWhenTheMicrophoneCannotBeUsed) {
  struct Case {
    const char* name;
    bool appParent;
    int status;
    bool grant;
    platform::InputFormat format;
    bool startSucceeds;
  } cases[] = {
      {"parent outside the bundle", false, authorization::authorized, false, {48000, 1, 1}, true},
      {"denied", true, authorization::denied, false, {48000, 1, 1}, true},
      {"restricted", true, authorization::restricted, false, {48000, 1, 1}, true},
      {"asked and refused", true, authorization::notDetermined, false, {48000, 1, 1}, true},
      {"no sample rate", true, authorization::authorized, false, {0, 1, 1}, true},
      {"NaN sample rate", true, authorization::authorized, false, {std::nan(""), 1, 1}, true},
      {"no channels", true, authorization::authorized, false, {48000, 0, 1}, true},
      {"unknown format", true, authorization::authorized, false, {48000, 1, 0}, true},
      {"engine does not start", true, authorization::authorized, false, {48000, 1, 1}, false},
  };
  for (const Case& c : cases) {
    World w;
    w.process.appParent = c.appParent;
    w.audio.status = c.status;
    w.audio.grant = c.grant;
    w.audio.format = c.format;
    w.audio.startSucceeds = c.startSucceeds;
    w.session.supervise();
    EXPECT_EQ(exitStatusOf([&] { w.loop.runDue(); }), 2) << c.name;
    EXPECT_EQ(w.process.output, "UNAVAILABLE\n") << c.name;
    if (w.audio.engine) {
      EXPECT_TRUE(w.audio.engine->stopped) << c.name;
    }
  }
}

// The parent is checked again before the microphone is touched, and again
// when the answer to asking comes back.
TEST_F(SessionTest, EndsQuietlyWhenTheSupervisorGoesBeforeCapture) {
  {
    World w;
    w.session.supervise();
    w.process.supervised = false;
    EXPECT_EQ(exitStatusOf([&] { w.loop.runDue(); }), 0) << "at the first step";
    EXPECT_EQ(w.process.output, "");
    EXPECT_EQ(w.audio.engine, nullptr);
  }
  {
    World w;
    w.audio.status = authorization::notDetermined;
    w.audio.answerLater = true;
    w.session.supervise();
    w.loop.runDue();
    ASSERT_TRUE(w.audio.pendingAnswer);
    w.process.supervised = false;
    w.audio.status = authorization::authorized;
    EXPECT_EQ(exitStatusOf([&] { w.audio.pendingAnswer(true); }), 0) << "when access was granted";
    EXPECT_EQ(w.process.output, "");
    EXPECT_EQ(w.audio.engine, nullptr);
  }
}

TEST_F(SessionTest, AskedAndGrantedStartsMetering) {
  audio.status = authorization::notDetermined;
  audio.grant = true;
  startMetering();
  EXPECT_TRUE(audio.requested);
  audio.engine->deliver(1.0f);
  loop.advance(milliseconds(40));
  EXPECT_EQ(process.output, "15\n");
}

TEST_F(SessionTest, PrintsNothingBeforeTheFirstInputThenUnavailableAtOneSecond) {
  startMetering();
  loop.advance(milliseconds(999));
  EXPECT_EQ(process.output, "");
  EXPECT_EQ(exitStatusOf([&] { loop.advance(milliseconds(40)); }), 2);
  EXPECT_EQ(process.output, "UNAVAILABLE\n");
  EXPECT_TRUE(audio.engine->stopped);
}

TEST_F(SessionTest, RepeatsTheLastLevelThenZeroThenUnavailable) {
  startMetering();
  audio.engine->deliver(0.01f);
  loop.advance(milliseconds(40));  // tick 1 measures input
  EXPECT_EQ(lines(), std::vector<std::string>{"4"});
  // Silence of 40 ms: the level stays; 80 ms: it falls to 0; 1 s: the end.
  int status = exitStatusOf([&] { loop.advance(milliseconds(2000)); });
  EXPECT_EQ(status, 2);
  std::vector<std::string> printed = lines();
  ASSERT_EQ(printed.size(), 26u);  // ticks at 80 ms … 1040 ms after start, then the end
  EXPECT_EQ(printed[1], "4");
  for (std::size_t i = 2; i + 1 < printed.size(); ++i) EXPECT_EQ(printed[i], "0") << i;
  EXPECT_EQ(printed.back(), "UNAVAILABLE");
}

TEST_F(SessionTest, PrintsOneLinePerTickWhileInputArrives) {
  startMetering();
  for (float amplitude : {1.0f, 0.01f, 0.0f, 0.0001f}) {
    audio.engine->deliver(amplitude);
    audio.engine->deliver(amplitude);
    loop.advance(milliseconds(40));
  }
  // Silence and very quiet input are counted: "0", not a missing block.
  EXPECT_EQ(lines(), (std::vector<std::string>{"15", "4", "0", "0"}));
}

TEST_F(SessionTest, EndsWithUnavailableWhenTheEngineStops) {
  startMetering();
  audio.engine->deliver(1.0f);
  loop.advance(milliseconds(40));
  audio.engine->running = false;
  EXPECT_EQ(exitStatusOf([&] { loop.advance(milliseconds(40)); }), 2);
  EXPECT_EQ(process.output, "15\nUNAVAILABLE\n");
}

// The ways a parent goes that the session hears of at any time.
struct Parting {
  const char* name;
  std::function<void(World&)> event;
};
std::vector<Parting> partings() {
  return {
      {"SIGTERM", [](World& w) { w.loop.deliverSignal(SIGTERM); }},
      {"SIGINT", [](World& w) { w.loop.deliverSignal(SIGINT); }},
      {"SIGHUP", [](World& w) { w.loop.deliverSignal(SIGHUP); }},
      {"parent exits", [](World& w) { w.loop.exitProcess(4242); }},
      {"end of input", [](World& w) { w.loop.readable(0); }},
      {"read error", [](World& w) {
         w.process.reads = {{-1, EIO}};
         w.loop.readable(0);
       }},
  };
}

TEST_F(SessionTest, EndsQuietlyWhenTheParentGoes) {
  std::vector<Parting> cases = partings();
  cases.insert(cases.end(), {
      {"supervisor lost at a tick", [](World& w) {
         w.process.supervised = false;
         w.loop.advance(milliseconds(40));
       }},
      {"supervisor lost as the engine stops", [](World& w) {
         w.process.supervised = false;
         w.audio.engine->running = false;
         w.loop.advance(milliseconds(40));
       }},
  });
  for (const Parting& c : cases) {
    World w;
    w.session.supervise();
    w.loop.runDue();
    w.audio.engine->deliver(1.0f);
    w.loop.advance(milliseconds(40));
    ASSERT_EQ(w.process.output, "15\n") << c.name;
    EXPECT_EQ(exitStatusOf([&] { c.event(w); }), 0) << c.name;
    EXPECT_EQ(w.process.output, "15\n") << c.name;
    EXPECT_TRUE(w.audio.engine->stopped) << c.name;
  }
}

// A sound server that stops answering leaves the session waiting on the
// loop, not in it: the parent going still ends it at once, quietly.
TEST_F(SessionTest, EndsQuietlyWhenTheParentGoesWhileTheServerIsSilent) {
  for (Silence silence : {Silence::firstAuthorization, Silence::startAuthorization, Silence::open, Silence::start}) {
    for (const Parting& event : partings()) {
      World w;
      w.audio.silence = silence;
      w.session.supervise();
      w.loop.advance(milliseconds(5000));
      ASSERT_TRUE(w.audio.held) << event.name << " " << static_cast<int>(silence);
      EXPECT_EQ(exitStatusOf([&] { event.event(w); }), 0) << event.name << " " << static_cast<int>(silence);
      EXPECT_EQ(w.process.output, "") << event.name << " " << static_cast<int>(silence);
    }
  }
}

// With a pidfd on the parent, its exit arrives as that descriptor turning
// readable, and a tick looks only at standard input: the parent's identity
// and the input's type cannot change while the pidfd is quiet.
TEST_F(SessionTest, APidfdOnTheParentLeavesTicksOnlyTheInputToCheck) {
  {
    World w;
    w.process.pidfd = 9;
    w.session.supervise();
    w.loop.runDue();
    int atStart = w.process.fullChecks;
    for (int i = 0; i < 10; ++i) {
      w.audio.engine->deliver(1.0f);
      w.loop.advance(milliseconds(40));
    }
    EXPECT_EQ(w.process.output.size(), 30u) << "ten ticks of \"15\"";
    EXPECT_EQ(w.process.fullChecks, atStart);
    EXPECT_EQ(exitStatusOf([&] { w.loop.readable(9); }), 0) << "the parent exits";
  }
  {
    World w;
    w.process.pidfd = 9;
    w.session.supervise();
    w.loop.runDue();
    w.process.supervised = false;  // standard input hung up
    EXPECT_EQ(exitStatusOf([&] { w.loop.advance(milliseconds(40)); }), 0) << "input hung up";
  }
  {
    World w;  // no pidfd: every tick checks the parent too
    w.session.supervise();
    w.loop.runDue();
    int atStart = w.process.fullChecks;
    w.loop.advance(milliseconds(400));
    EXPECT_EQ(w.process.fullChecks, atStart + 10);
  }
}

// A parent that writes without pause is read a chunk per tick period, and
// the levels keep coming; once it slows down, every write is read again.
TEST_F(SessionTest, AFloodOnInputIsReadAChunkPerPeriodAndStarvesNothing) {
  startMetering();
  for (int i = 0; i < 10; ++i) {
    process.reads.assign(100, {FakeProcess::kFullChunk, 0});
    audio.engine->deliver(1.0f);
    for (int r = 0; r < 100 && loop.watching(0); ++r) loop.readable(0);
    loop.advance(milliseconds(40));
  }
  EXPECT_LE(process.readCalls, 11);
  EXPECT_EQ(lines(), std::vector<std::string>(10, "15"));
  process.reads.assign(5, {1, 0});
  for (int r = 0; r < 5; ++r) loop.readable(0);
  EXPECT_EQ(process.reads.size(), 0u) << "short writes are read as they come";
}

TEST_F(SessionTest, InputDataAndInterruptedReadsAreIgnored) {
  startMetering();
  process.reads = {{1, 0}, {-1, EINTR}, {-1, EAGAIN}};
  for (int i = 0; i < 3; ++i) loop.readable(0);
  audio.engine->deliver(1.0f);
  loop.advance(milliseconds(40));
  EXPECT_EQ(process.output, "15\n");
}

TEST_F(SessionTest, EmitDropsLinesOnlyForAFullPipeOrAnInterruption) {
  struct Case {
    const char* name;
    FakeProcess::WriteFailure failure;
    bool answer;
  } cases[] = {
      {"full pipe", {EAGAIN, 0}, true},
      {"interrupted", {EINTR, 0}, true},
      {"reader gone", {EPIPE, 0}, false},
      {"other error", {EIO, 0}, false},
      {"short write", {0, 1}, false},
      {"nothing written", {0, 0}, false},
  };
  for (const Case& c : cases) {
    process.writeFailures = {c.failure};
    EXPECT_EQ(session.emit("12"), c.answer) << c.name;
  }
  process.output.clear();
  EXPECT_TRUE(session.emit("12"));
  EXPECT_EQ(process.output, "12\n");
}

TEST_F(SessionTest, AFullPipeCostsLinesAndAFailedWriteEndsQuietly) {
  startMetering();
  process.writeFailures = {{EAGAIN, 0}, {EAGAIN, 0}};
  for (int i = 0; i < 3; ++i) {
    audio.engine->deliver(1.0f);
    loop.advance(milliseconds(40));
  }
  EXPECT_EQ(process.output, "15\n");
  process.writeFailures = {{EPIPE, 0}};
  audio.engine->deliver(1.0f);
  EXPECT_EQ(exitStatusOf([&] { loop.advance(milliseconds(40)); }), 0);
  EXPECT_EQ(process.output, "15\n");
}

}  // namespace
}  // namespace velto::microphone
