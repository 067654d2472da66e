// The interface self-test end to end: the real app on a private Xvfb display
// checks the real velto-core's settings page (or a copy of it broken on
// purpose) and prints its verdict.
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/desktop/app_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::testing;

// Every receipt member the check adds without native keys, and those it
// adds only with them.
const char* const pageMembers[] = {"ok",          "engine",        "board",         "lcd",
                                   "primary_ms",  "fallback_ms",   "oldStart",      "directCapture",
                                   "successDialog", "confirmationUntilDone", "noManualShortcut", "homeReset",
                                   "oldStop",     "reset"};
const char* const windowKeyMembers[] = {"nativeWindowKey", "nativeFnFlags", "afterResetQ", "afterResetFn"};

class InterfaceSelfTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle_.realService(); }

  fs::path page(const std::string& name) { return bundle_.contents() / "Resources" / "velto-core" / name; }

  // Breaks the page copy of this bundle: `from` must be in the file.
  void editPage(const std::string& name, const std::string& from, const std::string& to) {
    std::string text = readFile(page(name));
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << name << " no longer holds: " << from;
    text.replace(at, from.size(), to);
    std::ofstream(page(name), std::ios::trunc) << text;
  }

  // Runs the self-test with `testConfig` as R63_TEST_CONFIG (none: a file
  // in the scratch folder); answers its wait status.
  int selfTest(std::vector<std::string> args, std::optional<std::string> testConfig = std::nullopt) {
    args.insert(args.begin(), {(bundle_.contents() / "bin" / "velto").string(), "--ui-test"});
    auto env = bundle_.environment(display_.name(), true);
    if (testConfig) {
      for (auto& entry : env)
        if (entry.starts_with("R63_TEST_CONFIG=")) entry = "R63_TEST_CONFIG=" + *testConfig;
    }
    Spawned app(args, env, bundle_.dir() / "out", bundle_.dir() / "err");
    auto status = app.wait(120s);
    EXPECT_TRUE(status) << "the self-test did not end\n" << err();
    return status.value_or(-1);
  }

  std::string out() { return bundle_.out(); }
  std::string err() { return bundle_.err(); }

  nlohmann::json verdict() {
    std::string line = out();
    EXPECT_EQ(countOf(line, "\n"), 1) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
    return nlohmann::json::parse(line, nullptr, false);
  }

  AppBundle bundle_;
  PrivateDisplay display_{PrivateDisplay::Lifetime::untilDropped};
};

TEST_F(InterfaceSelfTest, PassesWithThePagesOwnKeys) {
  int status = selfTest({});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out() << err();
  auto receipt = verdict();
  for (const char* member : pageMembers) EXPECT_TRUE(receipt.contains(member)) << member << " in " << out();
  for (const char* member : windowKeyMembers) EXPECT_FALSE(receipt.contains(member)) << member << " in " << out();
  EXPECT_EQ(receipt["ui"], true);
  EXPECT_EQ(receipt["ok"], true);
  EXPECT_EQ(receipt["board"], true);
  EXPECT_EQ(receipt["reset"], true);
  EXPECT_EQ(receipt["lcd"], "wasm");
}

TEST_F(InterfaceSelfTest, PassesWithNativeKeysInTheWindow) {
  int status = selfTest({"--test-window-fn"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out() << err();
  auto receipt = verdict();
  for (const char* member : pageMembers) EXPECT_TRUE(receipt.contains(member)) << member << " in " << out();
  for (const char* member : windowKeyMembers) EXPECT_EQ(receipt[member], true) << member << " in " << out();
  EXPECT_EQ(receipt["ui"], true);
  // The last after-reset recording started on the page that followed the
  // first reset: its session lies above that of the reset's confirmation.
  EXPECT_GT(receipt["oldStart"].get<double>(), receipt["oldStop"].get<double>());
  // The window was shown and hidden for the keys; the user's saved size
  // is not the test's to write.
  EXPECT_FALSE(fs::exists(bundle_.dir() / "state" / "Velto" / "window-state.ini"));
}

TEST_F(InterfaceSelfTest, AnEmptyTestConfigurationFails) {
  int status = selfTest({}, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(out(), "{\"ui\":false}\n");
  EXPECT_NE(err().find("界面自检需要隔离的测试配置。\n"), std::string::npos) << err();
}

struct BrokenPage {
  const char* name;
  const char* file;  // under Resources/velto-core
  const char* from;
  const char* to;
  const char* error;  // the check's failure on standard error; none when it never gets that far
};

void PrintTo(const BrokenPage& page, std::ostream* out) { *out << page.name; }

class BrokenPageTest : public InterfaceSelfTest, public testing::WithParamInterface<BrokenPage> {};

TEST_P(BrokenPageTest, EndsWithTheFailure) {
  const BrokenPage& broken = GetParam();
  editPage(broken.file, broken.from, broken.to);
  int status = selfTest({});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << err();
  EXPECT_EQ(out(), "{\"ui\":false}\n");
  if (broken.error) {
    EXPECT_NE(err().find(std::string(broken.error) + "\n"), std::string::npos) << err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BrokenPageTest,
    testing::Values(
        BrokenPage{"TenProfiles", "catalog.json", ",\n    {\"id\": \"custom\", \"name\": \"自定义\", \"layout\": \"Custom\"}", "",
                   nullptr},
        BrokenPage{"KeySavedToASecondControl", "app.js",
                   "await api('binding', { app: profile, control: control, binding: binding });",
                   "await api('binding', { app: profile, control: control, binding: binding });\n"
                   "    await api('binding', { app: profile, control: 'k6', binding: binding });",
                   "binding is missing or was saved to another key"},
        BrokenPage{"ConfirmationClosedByALaterLetter", "app.js", "// ---- The settings dialog ----",
                   "document.addEventListener('keydown', () => {\n"
                   "  if (!$('binding-success').hidden) $('editor').close();\n"
                   "});\n",
                   "confirmation was dismissed or shortcut capture remained active"},
        BrokenPage{"KernelBuildsDifferByAPixel", "ai-screens/dashboard.js", "context.putImageData(image, 0, 0);",
                   "if (kind === 'javascript') image.data[4 * 500] ^= 1;\n        context.putImageData(image, 0, 0);",
                   "editor or LCD smoke test failed"}),
    [](const testing::TestParamInfo<BrokenPage>& info) { return std::string(info.param.name); });

}  // namespace
