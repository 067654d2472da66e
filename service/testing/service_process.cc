#include "service/testing/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string_view>

extern char** environ;

namespace velto::service {

ServiceProcess::ServiceProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& config, const std::vector<std::string>& settings) {
  std::vector<std::string> replaced = {"R63_TEST_CONFIG=", "R63_TEST_NO_HARDWARE="};
  for (const auto& setting : settings) replaced.push_back(setting.substr(0, setting.find('=') + 1));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool kept = true;
    for (const auto& name : replaced) kept = kept && !entry.starts_with(name);
    if (kept) env.emplace_back(entry);
  }
  env.push_back("R63_TEST_CONFIG=" + config.string());
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

std::string ServiceProcess::firstLine() {
  std::string line;
  char c;
  while (true) {
    pollfd fd{out_, POLLIN, 0};
    // Reading single bytes leaves whatever follows the line feed in the pipe for drain().
    if (poll(&fd, 1, 20000) != 1 || read(out_, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

bool ServiceProcess::readEntry(int& port, std::string& token) {
  auto line = firstLine();
  std::smatch match;
  if (!std::regex_match(line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))"))) return false;
  port = std::stoi(match[1]);
  token = match[2];
  return true;
}

int ServiceProcess::wait() {
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  // The pid may be reused once reaped, so the destructor must not signal it.
  pid_ = -1;
  return status;
}

std::optional<long> ServiceProcess::statusKib(const char* field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string name;
  long kib = 0;
  std::string unit;
  while (status >> name) {
    // A field "VmHWM" is compared as "VmHWM:"; other lines are skipped to their end.
    if (name == std::string(field) + ":" && status >> kib) return kib;
    std::getline(status, unit);
  }
  return std::nullopt;
}

std::string ServiceProcess::drain(int fd) {
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

}  // namespace velto::service
