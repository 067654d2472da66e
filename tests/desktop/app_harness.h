#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/recovery/private_display.h"

namespace velto::testing {

std::string readFile(const std::filesystem::path& file);
int countOf(const std::string& text, const std::string& part);
// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A program started with its own arguments, environment and output files;
// killed when dropped.
struct Spawned {
  pid_t pid = -1;

  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& out, const std::filesystem::path& err);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  // The wait status, or nothing when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
};

// A scratch bundle holding the real app, with a service and page folder of
// the test's choosing, and the environment the app runs in.
class AppBundle {
 public:
  AppBundle();
  ~AppBundle();
  AppBundle(const AppBundle&) = delete;
  AppBundle& operator=(const AppBundle&) = delete;

  // velto-core as a shell script with this body.
  void scriptedService(const std::string& body);
  // The real velto-core with its page.
  void realService();

  std::vector<std::string> environment(const std::optional<std::string>& display, bool noHardware);
  std::unique_ptr<Spawned> launch(std::vector<std::string> args, const std::optional<std::string>& display,
                                  bool noHardware);

  std::string out() const { return readFile(dir_ / "out"); }
  std::string err() const { return readFile(dir_ / "err"); }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& contents() const { return contents_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path contents_;
};

// A small HTTP server on 127.0.0.1 that stands in for the service's page:
// it serves fixed files, takes the page's log lines (POST /log), and hands
// the page commands one by one (GET /command waits until the test queues
// one).
class PageServer {
 public:
  explicit PageServer(std::vector<std::pair<std::string, std::string>> files);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  // The entry line a scripted service prints for this server.
  std::string entryLine() const;

  // Requests for `path` get no answer at all, or, with `begun`, a head that
  // promises more than the bytes of `begun` that follow; either way they
  // are then held open until the server goes.
  void stall(const std::string& path, std::optional<std::string> begun = std::nullopt);

  void command(const std::string& json);
  // Waits for a logged line containing `part`; answers it.
  std::optional<std::string> awaitLog(const std::string& part, std::chrono::milliseconds limit);
  std::vector<std::string> logs();

 private:
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::vector<std::pair<std::string, std::string>> files_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> commands_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, std::optional<std::string>>> stalled_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> clients_;
};

}  // namespace velto::testing
