#include "microphone/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>

namespace velto::microphone {

Session::Session(platform::MainLoop& loop, platform::Clock& clock, platform::AudioSystem& audio,
                 SessionProcess& process)
    : loop_(loop),
      clock_(clock),
      audio_(audio),
      process_(process),
      parent_(process.parent()),
      lastInput_(clock.uptime()) {}

void Session::run() {
  // A reader that has gone away must make write fail, not kill us.
  signal(SIGPIPE, SIG_IGN);
  // A reader that falls behind must cost lines, never stall the timer.
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags != -1) fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  supervise();
  loop_.run();
  end();
}

void Session::supervise() {
  if (!process_.hasSupervisor(parent_)) end();
  // The watch keeps each signal from ending the process by itself; ending
  // goes through end() like every other way out.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) loop_.watchSignal(signal, [this] { end(); });
  // A pidfd sees the parent's exit the moment it happens; without one the
  // loop looks for the process, and each tick checks the parent as well.
  parentExit_ = process_.parentExitFd();
  if (parentExit_ >= 0) {
    loop_.watchReadable(parentExit_, [this] { end(); });
  } else {
    loop_.watchProcessExit(parent_, [this] { end(); });
  }
  watchInput();
  loop_.post([this] { firstStep(); });
}

void Session::watchInput() { inputWatch_ = loop_.watchReadable(process_.inputFd(), [this] { readInput(); }); }

// Whatever the parent writes is consumed and ignored; only end of file or a
// real error ends the session. A read that fills the whole chunk means the
// parent writes faster than it is read: the watch then rests for a tick
// period, so a flooding parent costs one read per period and never holds
// the loop from the timer. Meanwhile each tick still looks for a hang-up.
void Session::readInput() {
  long n = process_.readInput(input_.data(), input_.size());
  if (n == static_cast<long>(input_.size())) {
    loop_.cancel(inputWatch_);
    loop_.postAfter(kTickPeriod, [this] { watchInput(); });
    return;
  }
  if (n > 0) return;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  end();
}

void Session::firstStep() {
  if (!process_.hasSupervisor(parent_)) end();
  if (!process_.hasAppParent(parent_)) end(true);
  audio_.readAuthorization([this](int status) { onAuthorization(status); });
}

void Session::onAuthorization(int status) {
  if (status == platform::authorization::notDetermined) {
    audio_.requestAccess([this](bool granted) { onAccess(granted); });
    return;
  }
  if (status == platform::authorization::authorized) {
    start();
    return;
  }
  end(true);
}

void Session::onAccess(bool granted) {
  if (!process_.hasSupervisor(parent_)) end();
  if (granted) {
    start();
    return;
  }
  end(true);
}

void Session::start() {
  audio_.readAuthorization([this](int status) {
    if (status != platform::authorization::authorized) end(true);
    engine_ = audio_.newEngine();
    engine_->open([this](platform::InputFormat format) { startEngine(format); });
  });
}

void Session::startEngine(platform::InputFormat format) {
  if (!(std::isfinite(format.sampleRate) && format.sampleRate > 0) || format.channels == 0 ||
      format.sampleFormat == platform::sample_format::other)
    end(true);
  std::uint32_t sampleFormat = format.sampleFormat;
  Window& levels = levels_;
  engine_->start(
      [&levels, sampleFormat](platform::AudioBufferList buffers, std::uint32_t frames) {
        levels.receive(buffers, frames, sampleFormat);
      },
      [this](bool started) { onStarted(started); });
}

void Session::onStarted(bool started) {
  if (!started) end(true);
  lastInput_ = clock_.uptime();
  loop_.repeatEvery(kTickPeriod, [this] { tick(); });
}

// Where a pidfd watches the parent, its exit needs no looking for, and
// standard input stays the pipe or socket it was: only its state is left.
void Session::tick() {
  if (!(parentExit_ >= 0 ? process_.inputIsOpen() : process_.hasSupervisor(parent_))) end();
  engine_->collect();
  if (!engine_->isRunning()) end(true);
  std::chrono::nanoseconds now = clock_.uptime();
  Energy e = levels_.take();
  if (e.count >= 1) {
    previousLevel_ = e.level();
    lastInput_ = now;
  } else {
    std::chrono::nanoseconds silence = now - lastInput_;
    if (silence >= kSilenceToUnavailable) end(true);
    if (silence >= kSilenceToZero && previousLevel_) previousLevel_ = 0;
  }
  if (previousLevel_) {
    std::array<char, 4> text{};
    auto [end_, error] = std::to_chars(text.data(), text.data() + text.size(), *previousLevel_);
    (void)error;
    if (!emit(std::string_view(text.data(), static_cast<std::size_t>(end_ - text.data())))) end();
  }
}

bool Session::emit(std::string_view line) {
  std::array<char, 64> bytes{};
  if (line.size() + 1 > bytes.size()) return false;
  std::memcpy(bytes.data(), line.data(), line.size());
  bytes[line.size()] = '\n';
  std::size_t length = line.size() + 1;
  long written = process_.writeOutput(bytes.data(), length);
  if (written < 0) return errno == EAGAIN || errno == EINTR;
  return static_cast<std::size_t>(written) == length;
}

void Session::end(bool unavailable) {
  if (engine_) engine_->stop();
  if (unavailable) {
    emit("UNAVAILABLE");
    process_.exit(2);
  }
  process_.exit(0);
}

}  // namespace velto::microphone
