#pragma once

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus.h"
#include "sim/umockdev/testbed.h"

// A simulated keyboard on a umockdev test bed, for the tests of its input
// nodes: the test process itself opens them (it runs under the preload).
namespace velto::sim::umockdev::testing {

struct Event {
  unsigned type, code;
  int value;
  bool operator==(const Event&) const = default;
};

class InputWorld {
 public:
  InputWorld() {
    // Not /dev/shm: under the preload every /dev path goes to the test bed.
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-input-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    bus_ = std::make_unique<Bus>(Bus::create(root_ / "bus", {KeyboardOptions{}}));
    testbed_ = std::make_unique<Testbed>(root_ / "bus");
  }
  ~InputWorld() {
    testbed_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  Bus& bus() { return *bus_; }
  Testbed& testbed() { return *testbed_; }
  const std::filesystem::path& busDir() const { return bus_->dir(); }

  // The node of this kind ("evdev keys", ...) the keyboard shows now.
  std::string node(const std::string& kind) {
    for (const NodeReport& n : testbed_->nodes()) {
      if (n.kind == kind && n.present) return n.devnode;
    }
    return "";
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Testbed> testbed_;
};

// One descriptor open on an event node.
class Reader {
 public:
  explicit Reader(const std::string& devnode) : fd_(::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + devnode);
  }
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  int fd() const { return fd_; }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Every event that arrives until `quiet` passes with none, at most `limit`
  // in all, without the kernel's key repeats unless `repeats`. A read that
  // fails ends it and leaves its errno in error().
  std::vector<Event> events(std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                            std::chrono::milliseconds limit = std::chrono::milliseconds(1000), bool repeats = false) {
    std::vector<Event> got;
    error_ = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      revents_ = p.revents;
      input_event e[16];
      ssize_t n = ::read(fd_, e, sizeof e);
      if (n < 0 && errno == EAGAIN) {
        // Readiness is shared by every descriptor of the node: another
        // reader's event rang it. Nothing for this one is quiet too.
        std::this_thread::sleep_for(quiet);
        n = ::read(fd_, e, sizeof e);
        if (n < 0 && errno == EAGAIN) break;
      }
      if (n < 0) {
        error_ = errno;
        break;
      }
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof e[0]); ++i) {
        const bool repeat = (e[i].type == EV_KEY && e[i].value == 2) ||
                            (e[i].type == EV_SYN && e[i].code == SYN_REPORT && e[i].value == 1);
        if (!repeat || repeats) got.push_back({e[i].type, e[i].code, e[i].value});
      }
    }
    return got;
  }
  int error() const { return error_; }
  short revents() const { return revents_; }

 private:
  int fd_;
  int error_ = 0;
  short revents_ = 0;
};

// The packet the keys node makes of one key of the keyboard page.
inline std::vector<Event> keyPacket(unsigned usage, unsigned code, int value, unsigned page = 0x07) {
  return {{EV_MSC, MSC_SCAN, static_cast<int>(page << 16 | usage)}, {EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}};
}

}  // namespace velto::sim::umockdev::testing
