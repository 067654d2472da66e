// velto-core as the parent of the real microphone helper, against a real
// sound server each test starts for itself, seen through its record stream.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/testing/http_client.h"
#include "service/testing/service_process.h"
#include "service/testing/temp_dir.h"
#include "tests/microphone/sound_server.h"

namespace velto::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using service::HttpConnection;

const std::string kCore = VELTO_CORE_PATH;
const std::string kFeed = VELTO_SINE_FEED;

// The events of one record stream, read off its socket as they come.
class Stream {
 public:
  Stream(int port, const std::string& token) : connection_(port) {
    connection_.send(service::httpRequest("GET", "/api/stream", service::apiHeaders(port, token)));
  }

  // The next event of the stream: {type, data}; nothing within `limit`.
  std::optional<std::pair<std::string, std::string>> next(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
      auto end = pending_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        std::string type, data;
        for (std::size_t at = 0; at < block.size();) {
          auto line_end = block.find('\n', at);
          std::string line = block.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
          at = line_end == std::string::npos ? block.size() : line_end + 1;
          // Chunk sizes of the chunked framing are lines of their own.
          if (line.starts_with("event: ")) type = line.substr(7);
          if (line.starts_with("data: ")) data = line.substr(6);
        }
        if (!data.empty()) return std::make_pair(type, data);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{connection_.fd(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char buffer[4096];
      ssize_t count = ::read(connection_.fd(), buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      // The chunked framing puts "\r\n" around each piece; the events only
      // need their own line feeds.
      for (ssize_t i = 0; i < count; ++i)
        if (buffer[i] != '\r') pending_ += buffer[i];
      head_ += std::string(buffer, static_cast<std::size_t>(count)).substr(0, head_.size() < 64 ? 64 : 0);
      // A refused stream keeps its connection for the next try: no event
      // comes after any answer but 200.
      if (head_.size() >= 12 && head_.compare(9, 3, "200") != 0) return std::nullopt;
    }
  }

  // Events until `until` answers true for one; false at the limit.
  template <typename Until>
  bool until(Until until, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!event) return false;
      if (until(event->first, event->second)) return true;
    }
    return false;
  }

  const std::string& head() const { return head_; }

 private:
  HttpConnection connection_;
  std::string pending_;
  std::string head_;
};

// The microphone level of a status word "@SMMMMBBLXN", or -1.
int levelOf(const std::string& type, const std::string& data) {
  if (!type.empty() || data.size() != 11 || !data.starts_with("@S")) return -1;
  return std::stoi(data.substr(8, 1), nullptr, 16);
}

// A file of /proc, empty when its process has gone meanwhile (reading it
// then fails with ESRCH).
std::string procFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// The meters velto-core runs now.
std::vector<pid_t> helpersOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string text = procFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(velto-micropho") == std::string::npos) continue;
    // Its meters, not a --status check.
    std::string args = procFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (args.find("--meter") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

struct DashboardMeter : ::testing::Test {
  SoundServer sound;
  service::TempDir dir;
  std::optional<service::ServiceProcess> core;
  int port = 0;
  std::string token;
  pid_t feed = -1;

  void SetUp() override {
    auto env = sound.environment();
    env.push_back("R63_TEST_NO_HARDWARE=1");
    core.emplace(kCore, std::vector<std::string>{"--shell", "--parent", std::to_string(getpid())},
                 dir.path() / "settings.json", env);
    ASSERT_TRUE(core->readEntry(port, token));
  }

  void TearDown() override { stopFeed(); }

  void playSine(const char* amplitude) {
    stopFeed();
    feed = spawn({kFeed, sound.fifo(), amplitude}, {});
    ASSERT_GT(feed, 0);
  }
  void stopFeed() {
    if (feed > 0) {
      kill(feed, SIGTERM);
      waitFor(feed);
    }
    feed = -1;
  }

  std::uint64_t helloOf(Stream& stream) {
    std::uint64_t id = 0;
    stream.until(
        [&](const std::string& type, const std::string& data) {
          if (type == "hello") id = nlohmann::json::parse(data)["stream"].get<std::uint64_t>();
          return type == "hello";
        },
        5s);
    return id;
  }

  int view(std::uint64_t stream, const char* profile) {
    nlohmann::json body = {{"stream", stream}, {"visible", true}, {"profile", profile}};
    auto reply = service::callApi(port, token, "dashboard-view", body.dump());
    return reply ? reply->status : 0;
  }
};

TEST_F(DashboardMeter, LevelsFollowTheVoiceTheHelperComesBackAndStopsWhenTheScreenGoes) {
  playSine("0.5");
  Stream stream(port, token);
  auto id = helloOf(stream);
  ASSERT_GT(id, 0u);
  EXPECT_TRUE(helpersOf(core->pid()).empty()) << "no screen shows the level yet";
  ASSERT_EQ(view(id, "chatgpt"), 200);

  auto levelAtLeast = [](int least) {
    return [least](const std::string& type, const std::string& data) { return levelOf(type, data) >= least; };
  };
  auto levelAtMost = [](int most) {
    return [most](const std::string& type, const std::string& data) {
      int level = levelOf(type, data);
      return level >= 0 && level <= most;
    };
  };
  EXPECT_TRUE(stream.until(levelAtLeast(10), 10s)) << "a loud sine raises the level";
  playSine("0.0005");
  EXPECT_TRUE(stream.until(levelAtMost(3), 10s)) << "a quiet one lowers it";
  playSine("0.5");
  EXPECT_TRUE(stream.until(levelAtLeast(10), 10s));

  // A helper that is killed is started again, and meters again.
  auto helpers = helpersOf(core->pid());
  ASSERT_EQ(helpers.size(), 1u);
  kill(helpers[0], SIGKILL);
  EXPECT_TRUE(stream.until(
      [](const std::string& type, const std::string& data) {
        if (type != "meter") return false;
        auto meter = nlohmann::json::parse(data);
        return meter["running"] == true && meter["restarts"].get<int>() >= 1;
      },
      10s));
  EXPECT_TRUE(stream.until(levelAtLeast(10), 10s));
  auto again = helpersOf(core->pid());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], helpers[0]);

  // Leaving the ChatGPT screen stops the helper (within a second; the
  // bound here only catches one that never stops).
  ASSERT_EQ(view(id, "office"), 200);
  auto deadline = Clock::now() + 5s;
  while (!helpersOf(core->pid()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(helpersOf(core->pid()).empty());
  EXPECT_TRUE(stream.until([](const std::string& type, const std::string& data) { return levelOf(type, data) == 0; }, 5s));
}

TEST_F(DashboardMeter, AStreamThatEndsStopsTheHelperItAskedFor) {
  playSine("0.5");
  {
    Stream stream(port, token);
    auto id = helloOf(stream);
    ASSERT_EQ(view(id, "chatgpt"), 200);
    ASSERT_TRUE(stream.until([](const std::string& t, const std::string& d) { return levelOf(t, d) > 0; }, 10s));
  }
  auto deadline = Clock::now() + 5s;
  while (!helpersOf(core->pid()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(helpersOf(core->pid()).empty());
}

// At most four streams at once; those that vanish free their places, and
// the API answers meanwhile.
TEST_F(DashboardMeter, AFifthStreamIsRefusedAndVanishedOnesFreeTheirPlaces) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 4; ++i) {
      // The last round's clients are seen gone at the next record sent to
      // them, within about a second.
      auto deadline = Clock::now() + 5s;
      std::uint64_t id = 0;
      while (!id && Clock::now() < deadline) {
        streams.push_back(std::make_unique<Stream>(port, token));
        id = helloOf(*streams.back());
        if (!id) {
          streams.pop_back();
          std::this_thread::sleep_for(100ms);
        }
      }
      ASSERT_GT(id, 0u) << "round " << round << " stream " << i;
    }
    Stream fifth(port, token);
    EXPECT_FALSE(fifth.next(2s).has_value());
    EXPECT_NE(fifth.head().find("503"), std::string::npos) << fifth.head();
    auto reply = service::callApi(port, token, "settings", "{}", 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The clients go without a word; velto-core sees it at its next record.
  }
}

// SIGTERM with a stream open and the helper metering: every stream is
// ended, the helper with them, and the service exits with status 0.
TEST_F(DashboardMeter, SigtermWithStreamsOpenEndsCleanly) {
  playSine("0.5");
  Stream stream(port, token);
  auto id = helloOf(stream);
  ASSERT_EQ(view(id, "chatgpt"), 200);
  ASSERT_TRUE(stream.until([](const std::string& t, const std::string& d) { return levelOf(t, d) > 0; }, 10s));
  Stream idle(port, token);
  ASSERT_GT(helloOf(idle), 0u);
  auto helpers = helpersOf(core->pid());
  ASSERT_EQ(helpers.size(), 1u);
  kill(core->pid(), SIGTERM);
  int status = core->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(kill(helpers[0], 0), 0) << "the helper ended with its parent";
}

TEST_F(DashboardMeter, AStreamNeedsTheToken) {
  Stream stream(port, std::string(token.size(), '0'));
  EXPECT_FALSE(stream.next(2s).has_value());
  EXPECT_NE(stream.head().find("403"), std::string::npos) << stream.head();
}

}  // namespace
}  // namespace velto::testing
