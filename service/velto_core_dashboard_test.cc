// The bundled velto-core with its live link on the simulated keyboard (a
// umockdev test bed), the real microphone helper against a private sound
// server, and a page's record stream: what happens on the keyboard is what
// the stream says.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/testing/http_client.h"
#include "service/testing/service_process.h"
#include "tests/microphone/sound_server.h"
#include "tests/real_usb/real_usb.h"

namespace {

using namespace std::chrono_literals;
using namespace velto;
using Clock = std::chrono::steady_clock;

const std::filesystem::path corePath = VELTO_CORE_PATH;

// "@SMMMMBBLXN" taken apart.
struct Status {
  unsigned mask = 0;
  int level = 0;
  char mode = 0;
  bool linked = false;
};
std::optional<Status> statusOf(const std::string& data) {
  if (data.size() != 11 || !data.starts_with("@S")) return std::nullopt;
  return Status{static_cast<unsigned>(std::stoul(data.substr(2, 4), nullptr, 16)),
                static_cast<int>(std::stoul(data.substr(8, 1), nullptr, 16)), data[9], data[10] == '1'};
}

// The events of a record stream: each as {type, data}.
class Stream {
 public:
  Stream(int port, const std::string& token) : connection_(port) {
    connection_.send(service::httpRequest("GET", "/api/stream", service::apiHeaders(port, token)));
  }
  // Events until `until` answers true for one; false at the limit.
  template <typename Until>
  bool until(Until until, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (true) {
      auto end = pending_.find("\n\n");
      if (end != std::string::npos) {
        std::string type, data;
        std::size_t at = 0;
        std::string block = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        while (at < block.size()) {
          auto next = block.find('\n', at);
          auto line = block.substr(at, next == std::string::npos ? std::string::npos : next - at);
          at = next == std::string::npos ? block.size() : next + 1;
          if (line.starts_with("event: ")) type = line.substr(7);
          if (line.starts_with("data: ")) data = line.substr(6);
        }
        if (type.empty() && data.starts_with("@S")) lastRecord = data;
        if (type == "meter") lastMeter = data;
        if (until(type, data)) return true;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{connection_.fd(), POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return false;
      char buffer[4096];
      ssize_t count = ::read(connection_.fd(), buffer, sizeof buffer);
      if (count <= 0) return false;
      for (ssize_t i = 0; i < count; ++i)
        if (buffer[i] != '\r') pending_ += buffer[i];
    }
  }
  // The next status word for which `wanted` holds.
  template <typename Wanted>
  bool status(Wanted wanted, std::chrono::milliseconds limit = 10s) {
    return until(
        [&](const std::string& type, const std::string& data) {
          auto status = type.empty() ? statusOf(data) : std::nullopt;
          return status && wanted(*status);
        },
        limit);
  }
  bool record(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return until([&](const std::string& type, const std::string& data) { return type.empty() && data == text; },
                 limit);
  }

  // The latest of each, for a failure to show.
  std::string lastRecord, lastMeter;

 private:
  service::HttpConnection connection_;
  std::string pending_;
};

TEST(VeltoCoreDashboard, TheKeyboardsPressesProgramAndVoiceReachThePage) {
  velto::testing::sound::SoundServer sound;
  pid_t feed = velto::testing::sound::spawn({VELTO_SINE_FEED, sound.fifo(), "0.5"}, {});
  ASSERT_GT(feed, 0);
  velto::testing::RealUsbWorld world(sim::KeyboardOptions{});
  auto config = world.data().parent_path() / "settings.json";
  // ChatGPT is the live link's profile: with the keyboard held, its screen
  // shows the voice whether or not a page shows it.
  std::ofstream(config) << R"({"keyboard_live":{"enabled":true}, "pinned_profile":"chatgpt",
      "bindings":{"chatgpt":{"k1":"key:F5"}},
      "keyboard_program":{"kind":"keyboard","version":2,"name":"P",
                          "events":{"k4":[{"key":"A"},{"delay_ms":300},{"key":"B"}]}},
      "keyboard_program_enabled":true})";
  std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY="};
  for (const auto& setting : sound.environment())
    if (setting.starts_with("PULSE_")) env.push_back(setting);
  service::ServiceProcess core(corePath, {"--shell", "--parent", std::to_string(getpid())}, config,
                               world.environment(env));
  int port = 0;
  std::string token;
  ASSERT_TRUE(core.readEntry(port, token));
  Stream stream(port, token);

  // Linked once the keyboard is held; the microphone then meters.
  EXPECT_TRUE(stream.status([](const Status& s) { return s.linked && s.mask == 0x0001 && s.level >= 8; }, 20s))
      << stream.lastRecord << ' ' << stream.lastMeter;
  // k3 (row 0, column 3) held lights its bit, in speech mode; released, out.
  ASSERT_TRUE(world.bus().press(0, 3));
  EXPECT_TRUE(stream.status([](const Status& s) { return s.mask == 0x0005 && s.mode == 'S' && s.linked; }));
  ASSERT_TRUE(world.bus().release(0, 3));
  EXPECT_TRUE(stream.status([](const Status& s) { return s.mask == 0x0001 && s.mode == 'H'; }));
  // k4 (row 0, column 4) runs the program: each step, then its end.
  ASSERT_TRUE(world.bus().press(0, 4));
  ASSERT_TRUE(world.bus().release(0, 4));
  EXPECT_TRUE(stream.record("@D1KR0101"));
  EXPECT_TRUE(stream.record("@D1KR0102"));
  EXPECT_TRUE(stream.record("@D1KX0103"));

  // The live link off: the keyboard is let go, nothing shows the voice.
  auto off = service::callApi(port, token, "keyboard-live-enable", R"({"enabled":false})");
  ASSERT_TRUE(off && off->status == 200);
  EXPECT_TRUE(stream.status([](const Status& s) { return !s.linked && s.level == 0; }));
  EXPECT_TRUE(stream.until([](const std::string& type, const std::string& data) {
    return type == "meter" && nlohmann::json::parse(data)["running"] == false;
  }));

  kill(core.pid(), SIGTERM);
  int status = core.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  kill(feed, SIGTERM);
  velto::testing::sound::waitFor(feed);
}

}  // namespace
