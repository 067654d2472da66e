#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "microphone/window.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace velto::microphone {

// What the metering session needs of its process besides the loop, the clock
// and the audio: its parent, the two parent checks, standard input and
// output, and a way to end.
class SessionProcess {
 public:
  virtual ~SessionProcess() = default;
  virtual pid_t parent() = 0;
  // A descriptor that turns readable once the parent has exited (a pidfd
  // opened on it at start), or -1 where the kernel offers none.
  virtual int parentExitFd() = 0;
  virtual bool hasSupervisor(pid_t parent) = 0;
  // The part of hasSupervisor that can change while the parent lives:
  // standard input has not hung up or failed.
  virtual bool inputIsOpen() = 0;
  virtual bool hasAppParent(pid_t parent) = 0;
  virtual int inputFd() = 0;
  // One read(2) from standard input; -1 with errno on failure.
  virtual long readInput(char* buffer, std::size_t size) = 0;
  // One write(2) to standard output; -1 with errno on failure.
  virtual long writeOutput(const char* data, std::size_t size) = 0;
  // Ends the process with this status.
  [[noreturn]] void exit(int status) {
    endProcess(status);
    std::abort();  // endProcess must not return
  }

 protected:
  virtual void endProcess(int status) = 0;
};

// The "--meter" session: meters the default input into a Window and prints a
// level line every 40 ms for as long as the parent is there. All of it runs
// on the main loop; only the engine's receiver runs on the audio thread.
class Session {
 public:
  static constexpr std::chrono::milliseconds kTickPeriod{40};
  static constexpr std::chrono::nanoseconds kSilenceToZero{80'000'000};
  static constexpr std::chrono::nanoseconds kSilenceToUnavailable{1'000'000'000};
  // Standard input is read this much at a time (a whole pipe's worth).
  static constexpr std::size_t kInputChunk = 65536;

  Session(platform::MainLoop& loop, platform::Clock& clock, platform::AudioSystem& audio,
          SessionProcess& process);

  // Prepares standard output, watches the parent and runs the loop; never
  // returns.
  [[noreturn]] void run();

  // The supervision part of run(): checks the parent, adds the signal,
  // parent-exit and standard-input watches and queues the first step.
  void supervise();

  // Checks the authorisation again, opens and starts the engine, then the
  // timer; every failure on the way ends the session.
  void start();

  // The 40 ms timer's work.
  void tick();

  // Writes line plus a line feed in one write. False when output has failed;
  // a full pipe or an interrupted write drops the line and answers true.
  bool emit(std::string_view line);

  [[noreturn]] void end(bool unavailable = false);

 private:
  void firstStep();
  void onAuthorization(int status);
  void onAccess(bool granted);
  void startEngine(platform::InputFormat format);
  void onStarted(bool started);
  void watchInput();
  void readInput();

  platform::MainLoop& loop_;
  platform::Clock& clock_;
  platform::AudioSystem& audio_;
  SessionProcess& process_;
  pid_t parent_;
  int parentExit_ = -1;
  platform::MainLoop::SourceId inputWatch_ = 0;
  Window levels_;
  std::unique_ptr<platform::AudioEngine> engine_;
  std::chrono::nanoseconds lastInput_;
  std::optional<int> previousLevel_;
  std::array<char, kInputChunk> input_;
};

}  // namespace velto::microphone
