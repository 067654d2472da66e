#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velto::firmware::testing {

// A FIFO where the tool expects a file, which notices a reader that blocks on
// it. Opening a FIFO for reading without O_NONBLOCK waits for a writer, and
// reading it waits for data; so once `grace` has passed, the trap plays that
// writer: it opens the FIFO and closes it again at once, which lets a blocked
// reader go on (it reads end-of-file). The test then ends and reports the
// block instead of hanging. A reader that opens without blocking and lets go
// at once is never seen: the trap only looks after the grace.
class FifoTrap {
 public:
  explicit FifoTrap(std::filesystem::path path, std::chrono::seconds grace = std::chrono::seconds(10))
      : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
    watcher_ = std::thread([this, grace] { watch(grace); });
  }
  ~FifoTrap() { stop(); }
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Whether a reader blocked on the FIFO; stops watching first.
  bool blocked() {
    stop();
    return blocked_;
  }

 private:
  void watch(std::chrono::seconds grace) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, grace, [this] { return stopping_; })) return;
    while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; })) {
      // Succeeds only while a reader has the FIFO open.
      const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) continue;
      blocked_ = true;
      ::close(writer);
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> blocked_{false};
  std::thread watcher_;
};

}  // namespace velto::firmware::testing
