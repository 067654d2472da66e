// The bundled velto-core program, driven as the desktop app drives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using velto::service::TempDir;

// A running velto-core with its standard output and error on pipes.
struct Service {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  Service(const std::vector<std::string>& args, const fs::path& config) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("R63_TEST_CONFIG=")) env.emplace_back(*e);
    env.push_back("R63_TEST_CONFIG=" + config.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {VELTO_CORE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    EXPECT_EQ(posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    out = outPipe[0];
    err = errPipe[0];
  }

  ~Service() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
    close(err);
  }

  // Everything up to the first line feed, waiting at most 20 s.
  std::string firstLine() {
    std::string line;
    char c;
    while (true) {
      pollfd fd{out, POLLIN, 0};
      if (poll(&fd, 1, 20000) != 1 || read(out, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  static std::string drain(int fd) {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }

  // Waits for the exit and answers the wait status.
  int wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    return status;
  }
};

TEST(VeltoCore, OtherArgumentsGiveUsageAndStatus2) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--shell"}, {"--shell", "--parent"}, {"--shell", "--parent", "x"}, {"--self-test", "--x"}, {"--help"}};
  for (const auto& args : cases) {
    Service service(args, dir.path() / "settings.json");
    int status = service.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << testing::PrintToString(args);
    EXPECT_NE(Service::drain(service.err).find("usage:"), std::string::npos);
    EXPECT_EQ(Service::drain(service.out), "");
  }
}

TEST(VeltoCore, SelfTestChecksTheSettingsStore) {
  TempDir dir;
  {
    Service service({"--self-test"}, dir.path() / "settings.json");
    int status = service.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Service::drain(service.err);
  }
  std::ofstream(dir.path() / "damaged.json") << "{";
  Service service({"--self-test"}, dir.path() / "damaged.json");
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_NE(Service::drain(service.err).find("damaged.json"), std::string::npos);
}

class ShellMode : public testing::Test {
 protected:
  void SetUp() override {
    line_ = service_.firstLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line_, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
        << line_;
    port_ = std::stoi(match[1]);
    token_ = match[2];
  }

  httplib::Result post(const std::string& name, const std::string& body, httplib::Headers headers) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(("/api/" + name).c_str(), headers, body, "application/json");
  }
  httplib::Headers withToken(httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer " + token_);
    return headers;
  }

  TempDir dir_;
  fs::path config_ = dir_.path() / "settings.json";
  Service service_{{"--shell", "--parent", std::to_string(getpid())}, config_};
  std::string line_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ShellMode, ServesThePageWithoutTokenAndNothingOutsideIt) {
  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Velto</title>"), std::string::npos);
  EXPECT_EQ(client.Get("/app.js")->status, 200);
  for (const char* path : {"/../../Info.plist", "/%2e%2e/%2e%2e/Info.plist", "/missing.js"}) {
    auto reply = client.Get(path);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 404) << path;
    EXPECT_EQ(reply->body.find("plist"), std::string::npos) << path;
  }
}

TEST_F(ShellMode, ApiRefusesRequestsWithoutTokenOrWithAnotherHost) {
  const std::string change = R"({"enabled":true})";
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Authorization", "Bearer " + std::string(64, '0')}},
      {{"Authorization", token_}},
      withToken({{"Host", "localhost:" + std::to_string(port_)}}),
      withToken({{"Host", "127.0.0.1"}}),
      withToken({{"Host", "attacker.example:" + std::to_string(port_)}}),
  };
  for (const auto& headers : refused) {
    auto reply = post("keyboard-live-enable", change, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_FALSE(fs::exists(config_));
  }
  auto state = post("state", "", withToken());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(nlohmann::json::parse(state->body)["keyboard_live"]["enabled"], false);

  auto accepted = post("keyboard-live-enable", change, withToken({{"Host", host}}));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  std::ifstream stored(config_);
  EXPECT_EQ(nlohmann::json::parse(stored)["keyboard_live"]["enabled"], true);
}

TEST_F(ShellMode, SigtermEndsWithStatus0AndNoFurtherOutput) {
  kill(service_.pid, SIGTERM);
  int status = service_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Service::drain(service_.out), "");
}

TEST(VeltoCore, EndsWithStatus0WhenItsParentIsGone) {
  TempDir dir;
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    pause();
    _exit(0);
  }
  Service service({"--shell", "--parent", std::to_string(parent)}, dir.path() / "settings.json");
  EXPECT_NE(service.firstLine(), "");
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
