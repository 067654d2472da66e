// velto-microphone: "--status", "--self-test" or "--meter" for a parent of
// the same bundle. The one place that wires the helper to Linux.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "microphone/command_line.h"
#include "microphone/parent_checks.h"
#include "microphone/self_test.h"
#include "microphone/session.h"
#include "platform/linux/poll_main_loop.h"
#include "platform/linux/process_exit.h"
#include "platform/linux/pulse_audio.h"
#include "platform/unique_fd.h"

namespace velto::microphone {
namespace {

class ThisProcess final : public SessionProcess {
 public:
  // parent_ is declared before parentExit_, so it is set first and the descriptor is opened for
  // that same id. The id is read once; parent() keeps reporting it even if this process is later
  // reparented.
  ThisProcess() : parent_(getppid()), parentExit_(platform::pidfdOpen(parent_)) {}

  pid_t parent() override { return parent_; }
  int parentExitFd() override { return parentExit_.get(); }
  // The namespace is spelled out because the bare name would find this member and call itself.
  bool hasSupervisor(pid_t parent) override { return microphone::hasSupervisor(parent); }
  bool inputIsOpen() override { return microphone::inputIsOpen(STDIN_FILENO); }
  bool hasAppParent(pid_t parent) override { return microphone::hasAppParent(parent); }
  int inputFd() override { return STDIN_FILENO; }
  long readInput(char* buffer, std::size_t size) override { return read(STDIN_FILENO, buffer, size); }
  long writeOutput(const char* data, std::size_t size) override { return write(STDOUT_FILENO, data, size); }

 protected:
  // std::exit runs the exit handlers but does not unwind helperMain, so its local loop, audio
  // system and session are not destroyed.
  void endProcess(int status) override { std::exit(status); }

 private:
  pid_t parent_;
  platform::UniqueFd parentExit_;
};

// One write for the whole line; nothing else ever goes to standard output.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

// The server answers on the loop, within its deadline.
int authorizationStatus() {
  auto loop = platform::newPollMainLoop();
  auto audio = platform::newPulseAudioSystem(*loop);
  std::optional<int> status;
  audio->readAuthorization([&](int answer) {
    status = answer;
    loop->quit();
  });
  // A callback made during readAuthorization has already stored the status, so the loop is
  // skipped. Otherwise run() must last until the callback stores one, as the dereference below
  // depends on it.
  if (!status) loop->run();
  return *status;
}

int helperMain(std::span<const char* const> arguments) {
  switch (modeFor(arguments)) {
    case Mode::status:
      printLine(authName(authorizationStatus()));
      return 0;
    case Mode::selfTest: {
      bool passed = selfTest();
      printLine(passed ? "OK" : "FAILED");
      return passed ? 0 : 1;
    }
    case Mode::meter: {
      auto loop = platform::newPollMainLoop();
      auto audio = platform::newPulseAudioSystem(*loop);
      ThisProcess process;
      // The session is given the loop, audio system and process declared above it, and is
      // destroyed before them if this scope unwinds.
      Session session(*loop, platform::systemClock(), *audio, process);
      session.run();
    }
    case Mode::invalid:
      break;
  }
  return kUsageStatus;
}

}  // namespace
}  // namespace velto::microphone

int main(int argc, char** argv) {
  // Drops the program name. An argc of 0 gives an empty list, which modeFor calls invalid, rather
  // than a count of -1 turned into a huge size.
  return velto::microphone::helperMain(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
}
