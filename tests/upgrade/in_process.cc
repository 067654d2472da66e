/*
 * Calls the updater's entry function inside the test process as if it were a separate program.
 * Construction makes a scratch folder holding the package, then points the environment and the
 * simulation's clock at this object. Each run resets the process-wide values, swaps descriptors 0
 * to 2, and returns the exit status with the captured text. Environment and clock are
 * process-wide, so two live objects would override each other.
 */
#include "tests/upgrade/in_process.h"

#include <fcntl.h>
#include <pty.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "firmware/transport/process.h"
#include "firmware/transport/updater_cli.h"
#include "sim/bus.h"
#include "sim/buildset.h"

namespace velto::testing {
namespace fs = std::filesystem;

namespace {

// Points descriptor `fd` elsewhere for one run and back afterwards.
class Redirect {
 public:
  // The initializers run before the body, so saved_ duplicates the old target before dup2 replaces
  // it.
  Redirect(int fd, int to) : fd_(fd), saved_(::dup(fd)) { ::dup2(to, fd); }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int fd_, saved_;
};

}  // namespace

InProcessTool::InProcessTool() {
  char pattern[] = "/dev/shm/velto-inprocess-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  data_ = root_ / "data";
  busDir_ = root_ / "bus";
  package_ = root_ / "Velto-firmware.bin";
  auto package = sim::package();
  std::ofstream(package_, std::ios::binary)
      .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
  ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  ::setenv("VELTO_SIM_DIR", busDir_.c_str(), 1);
  sim::useClock(clock_);
}

InProcessTool::~InProcessTool() {
  // clock_ dies with this object, so the simulation must stop using it first.
  sim::useClock(platform::systemClock());
  fs::remove_all(root_);
}

InProcessTool::Result InProcessTool::run(const std::vector<std::string>& args, const std::string& answer) {
  firmware::process() = firmware::Process{};
  // Must follow the reset, which would overwrite the clock.
  firmware::process().clock = &clock_;

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  std::string typed = answer + "\n";
  if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) throw std::runtime_error("type");
  FILE* capture = std::tmpfile();
  // Text the test has already buffered would otherwise land in the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  int status;
  {
    // Descriptors 1 and 2 share one file offset, so their writes append to each other instead of
    // overwriting.
    Redirect in(0, slave), out(1, ::fileno(capture)), err(2, ::fileno(capture));
    // Nothing read ahead by an earlier run may reach this one.
    __fpurge(stdin);
    std::clearerr(stdin);
    std::vector<std::string> argvText = {"velto-update"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argvText, which must not grow from here on.
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    status = firmware::updaterCli(static_cast<int>(argvText.size()), argv.data(), package_);
    // Flushes while descriptor 1 still leads to the capture; the scope's end switches it back.
    std::fflush(stdout);
    std::fflush(stderr);
  }
  __fpurge(stdin);
  std::clearerr(stdin);
  ::close(slave);
  ::close(master);
  std::rewind(capture);
  std::string output;
  char chunk[4096];
  for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, capture)) > 0;) output.append(chunk, count);
  std::fclose(capture);
  return {status, output};
}

}  // namespace velto::testing
