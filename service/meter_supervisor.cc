/*
 * Keeps one helper process alive while it is wanted and turns what it prints into level numbers
 * and a status report. want() launches it or closes its input; after that the loop drives the
 * rest, with readable() cutting the output into lines and exited() reaping the process and
 * choosing between a new start at once, a delayed one or none. pid_ stays positive from launch
 * until exited() has reaped, which is what stops a second helper from being started beside the
 * first.
 */
#include "service/meter_supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace velto::service {
namespace {

// The longest line the helper writes is "UNAVAILABLE"; anything longer
// without a line feed is not the helper's and is thrown away.
constexpr std::size_t longestLine = 32;

constexpr const char* helpMicrophone = "/help/permissions.html#microphone";

}  // namespace

MeterSupervisor::MeterSupervisor(platform::MainLoop& loop, platform::ProcessLauncher& launcher,
                                 std::filesystem::path helper, std::function<void(int)> level,
                                 std::function<void()> changed)
    : loop_(loop), launcher_(launcher), helper_(std::move(helper)), level_(std::move(level)),
      changed_(std::move(changed)) {}

MeterSupervisor::~MeterSupervisor() {
  // The callbacks capture this, so none may stay on the loop. With the exit watch gone, exited()
  // cannot reap a live helper, which is why that happens here.
  for (auto id : {reading_, exitWatch_, retry_, grace_})
    if (id) loop_.cancel(id);
  if (pid_ > 0) {
    input_.close();
    launcher_.terminate(pid_);
    launcher_.reap(pid_);
  }
}

void MeterSupervisor::want(bool wanted) {
  if (wanted == report_.wanted) return;
  report_.wanted = wanted;
  if (wanted) {
    wait_ = firstWait;
    report_.problem.clear();
    report_.help.clear();
    if (pid_ < 0 && !retry_) start();
  } else {
    if (retry_) loop_.cancel(retry_);
    retry_ = 0;
    report_.problem.clear();
    report_.help.clear();
    // An input already closed means an earlier stop is under way: wanted off, on and off again
    // keeps the first grace timer and sets no second.
    if (pid_ > 0 && input_.get() >= 0) {
      // The end of its input tells the helper its parent is done with it.
      input_.close();
      stopping_ = true;
      grace_ = loop_.postAfter(stopGrace, [this] {
        grace_ = 0;
        if (pid_ > 0) launcher_.terminate(pid_);
      });
    }
  }
  changed();
}

void MeterSupervisor::start() {
  auto child = launcher_.launchConversing(helper_, {"--meter"});
  if (!child) {
    report_.problem = "麦克风助手无法启动（" + helper_.string() + "）。";
    report_.help = helpMicrophone;
    retryLater();
    changed();
    return;
  }
  pid_ = child->pid;
  input_ = std::move(child->input);
  output_ = std::move(child->output);
  int flags = fcntl(output_.get(), F_GETFL);
  // readable() reads until EAGAIN, so a blocking pipe would hold up the whole loop once it was
  // drained.
  if (flags >= 0) fcntl(output_.get(), F_SETFL, flags | O_NONBLOCK);
  partial_.clear();
  unavailable_ = false;
  sawLevel_ = false;
  stopping_ = false;
  report_.running = true;
  reading_ = loop_.watchReadable(output_.get(), [this] { readable(); });
  exitWatch_ = loop_.watchProcessExit(pid_, [this] { exited(); });
  changed();
}

void MeterSupervisor::readable() {
  char buffer[512];
  while (true) {
    ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return;
    if (count <= 0) {
      stopOutput();
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      if (buffer[i] == '\n') {
        line(partial_);
        partial_.clear();
      } else if (partial_.size() < longestLine) {
        partial_ += buffer[i];
      } else {
        // The 33 characters keep the size over the limit, so the rest of the line lands here too,
        // until its line feed hands line() something it rejects.
        partial_ = std::string(longestLine + 1, '?');  // never a line the helper writes
      }
    }
  }
}

void MeterSupervisor::line(std::string_view text) {
  if (text == "UNAVAILABLE") {
    unavailable_ = true;
    return;
  }
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 15) return;
  // from_chars reads "07" as 7, but only the plain form counts; "0" alone passes.
  if (text.size() > 1 && text[0] == '0') return;
  if (!sawLevel_) {
    sawLevel_ = true;
    // A helper that meters has come through: the next failure starts the
    // waits from the shortest again.
    wait_ = firstWait;
    // start() leaves the old problem standing, so the reason stays visible until the new helper
    // sends a valid level.
    if (!report_.problem.empty()) {
      report_.problem.clear();
      report_.help.clear();
      changed();
    }
  }
  level_(value);
}

void MeterSupervisor::stopOutput() {
  if (reading_) loop_.cancel(reading_);
  reading_ = 0;
  output_.close();
}

void MeterSupervisor::exited() {
  exitWatch_ = 0;
  // What it wrote before it ended is still in the pipe.
  if (output_.get() >= 0) readable();
  stopOutput();
  auto status = launcher_.reap(pid_);
  pid_ = -1;
  input_.close();
  // Left running, this timer would terminate the helper that start() may launch below.
  if (grace_) loop_.cancel(grace_);
  grace_ = 0;
  report_.running = false;
  level_(0);
  const bool told = stopping_;
  stopping_ = false;
  if (report_.wanted && told) {
    // Wanted again while it was stopping: a new one, at once.
    start();
    return;
  }
  if (report_.wanted) {
    if (unavailable_) {
      report_.problem = "麦克风不可用（UNAVAILABLE）：声音服务器没有可录音的输入，或拒绝了录音。";
    } else if (status.exited) {
      report_.problem = "麦克风助手意外退出（状态 " + std::to_string(status.code) + "）。";
    } else {
      report_.problem = "麦克风助手被信号 " + std::to_string(status.code) + " 结束。";
    }
    report_.help = helpMicrophone;
    retryLater();
  }
  changed();
}

void MeterSupervisor::retryLater() {
  auto wait = wait_;
  // The current wait is used before it is doubled: 1, 2, 4, 8, 16 seconds, then 32 cut to 30.
  wait_ = std::min(wait_ * 2, longestWait);
  retry_ = loop_.postAfter(wait, [this] {
    retry_ = 0;
    if (report_.wanted && pid_ < 0) {
      ++report_.restarts;
      start();
    }
  });
}

void MeterSupervisor::changed() {
  if (changed_) changed_();
}

}  // namespace velto::service
