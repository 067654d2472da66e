// The settings window on a private display, its keyboard screen fed by
// velto-core from the real microphone helper against a private sound
// server: the screen's microphone bar follows the voice. The screenshots
// stay in the test's output folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/microphone/sound_server.h"
#include "tests/desktop/app_harness.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path outputFolder = VELTO_TEST_OUTPUT;

// Whether a meter of the bundle's helper runs.
bool meterRuns(const fs::path& contents) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), {});
    if (args.find((contents / "Helpers" / "velto-microphone").string()) == 0 && args.find("--meter") != std::string::npos)
      return true;
  }
  return false;
}

// The pixels of the ChatGPT screen's accent colour in a screenshot, which
// the microphone bar's lit cells are painted in.
long accentPixels(const fs::path& picture) {
  std::string command = "convert '" + picture.string() +
                        "' -fill black +opaque '#19C37D' -fill white -opaque '#19C37D' -format '%[fx:mean*w*h]' info:";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[64] = {};
  std::fgets(buffer, sizeof buffer, pipe);
  pclose(pipe);
  return std::atol(buffer);
}

struct Feed {
  pid_t pid = -1;
  ~Feed() { stop(); }
  void play(const sound::SoundServer& sound, const char* amplitude) {
    stop();
    pid = sound::spawn({VELTO_SINE_FEED, sound.fifo(), amplitude}, {});
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      sound::waitFor(pid);
    }
    pid = -1;
  }
};

TEST(DashboardScreen, TheMicrophoneBarFollowsTheVoice) {
  sound::SoundServer sound;
  Feed feed;
  feed.play(sound, "0.5");
  AppBundle bundle;
  bundle.realService();
  fs::copy_file(fs::path(VELTO_CORE_PATH).parent_path() / "velto-microphone",
                bundle.contents() / "Helpers" / "velto-microphone");
  fs::copy_file(fs::path(VELTO_CORE_PATH).parent_path().parent_path() / "Info.plist",
                bundle.contents() / "Info.plist");
  // The live link's profile is ChatGPT, which the page opens on.
  std::ofstream(bundle.dir() / "settings.json") << R"({"pinned_profile": "chatgpt"})";

  PrivateDisplay display(PrivateDisplay::Lifetime::untilDropped);
  // The app runs in an environment of its own; the sound server is named
  // in it, without the folders the harness chose.
  auto environment = bundle.environment(display.name(), true);
  for (const auto& setting : sound.environment())
    if (setting.starts_with("PULSE_")) environment.push_back(setting);
  Spawned app({(bundle.contents() / "bin" / "velto").string()}, environment, bundle.dir() / "out", bundle.dir() / "err");
  ASSERT_TRUE(waitFor([&] { return meterRuns(bundle.contents()); }, 60s)) << bundle.err();

  fs::create_directories(outputFolder);
  auto shoot = [&](const char* name) {
    auto file = outputFolder / name;
    std::string command = "import -display " + display.name() + " -window root '" + file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return accentPixels(file);
  };
  // Quiet first: the screen's accent then paints its name and few cells;
  // a loud voice lights many more, and they go out again with silence.
  feed.play(sound, "0.0005");
  std::this_thread::sleep_for(1s);
  long quiet = shoot("screen-quiet.png");
  feed.play(sound, "0.5");
  long loud = 0;
  EXPECT_TRUE(waitFor([&] { return (loud = shoot("screen-loud.png")) > quiet + 200; }, 20s))
      << "quiet " << quiet << ", loud " << loud;
  feed.play(sound, "0.0005");
  long again = 0;
  EXPECT_TRUE(waitFor([&] { return (again = shoot("screen-quiet-again.png")) + 200 < loud; }, 20s))
      << "loud " << loud << ", quiet again " << again;
}

}  // namespace
}  // namespace velto::testing
