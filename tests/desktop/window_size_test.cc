// The settings window on small and scaled screens: the real app with the
// real velto-core on a private X server of that size. The window and its
// minimum fit the screen, and every control of the page can be reached and
// used from the keyboard, scrolled into view.
#include <linux/input-event-codes.h>
#include <sys/prctl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/desktop/app_harness.h"
#include "tests/desktop/x_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::testing;
using nlohmann::json;

std::string run(const std::string& command) {
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
    pclose(p);
  }
  return text;
}

struct Screen {
  const char* name;
  const char* size;  // for Xvfb
  int width;
  int height;
  const char* scale;
};

void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.name; }

class WindowFit : public testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    bundle_.realService();
    output_ = fs::path(VELTO_TEST_OUTPUT) / GetParam().name;
    fs::create_directories(output_);
  }

  std::string x(const std::string& command) { return run("DISPLAY=" + display_.name() + " " + command + " 2>/dev/null"); }

  PrivateDisplay display_{PrivateDisplay::Lifetime::untilDropped, GetParam().size};
  AppBundle bundle_;
  XClient keyboard_{display_.name()};
  fs::path output_;
};

TEST_P(WindowFit, TheWindowFitsAndTheResetAtTheEndIsReachedFromTheKeyboard) {
  const Screen& screen = GetParam();
  std::ofstream(bundle_.dir() / "settings.json") << json{{"bindings", {{"office", {{"k1", "key:F5"}}}}}}.dump();
  auto env = bundle_.environment(display_.name(), true);
  env.push_back(std::string("GDK_SCALE=") + screen.scale);
  Spawned app({(bundle_.contents() / "bin" / "velto").string()}, env, bundle_.dir() / "out", bundle_.dir() / "err");
  ASSERT_TRUE(keyboard_.open());
  ASSERT_TRUE(waitFor([&] { return bundle_.err().find("page load finished") != std::string::npos; }, 60s))
      << bundle_.err();
  std::this_thread::sleep_for(3s);

  std::string window = x("xdotool search --onlyvisible --name '^Velto$'");
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  std::smatch m;
  std::string geometry = x("xwininfo -id " + window);
  const std::regex size("Width: (\\d+)[\\s\\S]*Height: (\\d+)");
  ASSERT_TRUE(std::regex_search(geometry, m, size)) << geometry;
  EXPECT_LE(std::stoi(m[1]), screen.width) << geometry;
  EXPECT_LE(std::stoi(m[2]), screen.height) << geometry;
  std::string hints = x("xprop -id " + window + " WM_NORMAL_HINTS");
  const std::regex minimum("minimum size: (\\d+) by (\\d+)");
  ASSERT_TRUE(std::regex_search(hints, m, minimum)) << hints;
  // The minimum leaves room for a panel and a title bar.
  EXPECT_LE(std::stoi(m[1]), screen.width) << hints;
  EXPECT_LE(std::stoi(m[2]) + 2 * 40 * std::stoi(screen.scale), screen.height) << hints;

  // From the title, past every control, to the whole-device reset: the
  // program and settings buttons, the profile list, the live switch, its
  // profile and how it is chosen, sixteen controls, the live link's details.
  ASSERT_TRUE(keyboard_.click("Velto", 20 * std::stoi(screen.scale), 28 * std::stoi(screen.scale)));
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 6 + 16 + 1 + 1; ++i) {
    keyboard_.chord({KEY_TAB});
    std::this_thread::sleep_for(60ms);
  }
  std::this_thread::sleep_for(500ms);
  x("import -window root '" + (output_ / "reset-in-view.png").string() + "'");
  keyboard_.chord({KEY_ENTER});
  std::this_thread::sleep_for(500ms);
  // The confirmation opens on Cancel; the reset is the next button.
  keyboard_.chord({KEY_TAB});
  std::this_thread::sleep_for(100ms);
  keyboard_.chord({KEY_ENTER});
  EXPECT_TRUE(waitFor([&] {
    json now = json::parse(readFile(bundle_.dir() / "settings.json"), nullptr, false);
    return !now.is_discarded() && now["bindings"].empty();
  }, 15s)) << readFile(bundle_.dir() / "settings.json");
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFit,
                         testing::Values(Screen{"HD720AtScale2", "1280x720x24", 1280, 720, "2"},
                                         Screen{"WXGA1366x768", "1366x768x24", 1366, 768, "1"}),
                         [](const testing::TestParamInfo<Screen>& info) { return std::string(info.param.name); });

}  // namespace
