#include "platform/linux/testing/sway_bed.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace velto::platform::linux_live::testing {
namespace {

constexpr uid_t nobody = 65534;

std::string findSocket(const std::string& folder) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename();
    if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) return entry.path();
  }
  return "";
}

}  // namespace

SwayBed::SwayBed() {
  char folder[] = "/tmp/velto-sway-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  folder_ = folder;
  const std::string config = folder_ + "/config";
  std::ofstream(config) << "output HEADLESS-1 resolution 640x480\n";
  const bool root = geteuid() == 0;
  if (root && (chown(folder, nobody, nobody) != 0 || chown(config.c_str(), nobody, nobody) != 0)) {
    error_ = "cannot hand the runtime folder to nobody";
    return;
  }
  std::vector<std::string> args;
  if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const char* a : {"sway", "-c"}) args.emplace_back(a);
  args.push_back(config);
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_,
                               "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = folder_ + "/sway.log";
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) {
    error_ = "cannot start sway";
    return;
  }
  for (int i = 0; i < 200 && socket_.empty(); ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "sway ended at once (see " + log + ")";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket_ = findSocket(folder_);
  }
  if (socket_.empty()) error_ = "sway made no socket";
}

SwayBed::~SwayBed() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

}  // namespace velto::platform::linux_live::testing
