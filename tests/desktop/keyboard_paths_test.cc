// The settings page as a keyboard user meets it: the real app with the real
// velto-core on a private X server, driven by keys typed through XTest, the
// outcome read from the settings file the service writes. Screenshots of
// what a person would check by eye go to this test's output folder.
#include <linux/input-event-codes.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/desktop/app_harness.h"
#include "tests/desktop/x_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::testing;
using nlohmann::json;

json program(const std::string& name) {
  return {{"kind", "keyboard"}, {"version", 2}, {"name", name}, {"events", {{"k1", {{{"key", "F5"}}}}}}};
}

// The chord a control holds in the office profile, "" for none.
std::string bound(const json& settings, const char* control) {
  auto bindings = settings.find("bindings");
  if (bindings == settings.end() || !bindings->is_object()) return "";
  auto office = bindings->find("office");
  return office != bindings->end() && office->is_object() ? office->value(control, "") : "";
}

class KeyboardPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    bundle_.realService();
    fs::create_directories(output());
  }

  // Starts the app on `settings` and waits until its page has loaded.
  void start(const json& settings) {
    std::ofstream(bundle_.dir() / "settings.json") << settings.dump();
    app_ = bundle_.launch({}, display_.name(), true);
    ASSERT_TRUE(keyboard_.open());
    ASSERT_TRUE(waitFor([&] { return bundle_.err().find("page load finished") != std::string::npos; }, 60s))
        << bundle_.err();
    // The page builds itself from the catalog and the settings after the
    // load; keys typed before then would land on a half-built page.
    std::this_thread::sleep_for(3s);
    // A click on the page's title puts the keyboard there: the next Tab
    // goes to the first button of the page.
    ASSERT_TRUE(keyboard_.click("Velto", 40, 55));
    std::this_thread::sleep_for(300ms);
  }

  json stored() {
    return json::parse(readFile(bundle_.dir() / "settings.json"), nullptr, false);
  }
  // Waits until the stored settings satisfy `holds`.
  bool storedSoon(const std::function<bool(const json&)>& holds) {
    return waitFor([&] {
      json now = stored();
      return !now.is_discarded() && holds(now);
    }, 15s);
  }

  void key(unsigned code, int times = 1) {
    for (int i = 0; i < times; ++i) {
      keyboard_.chord({code});
      std::this_thread::sleep_for(80ms);
    }
  }
  // Types `text` on the US layout the private display has.
  void typePath(const std::string& text) {
    static const unsigned letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                       KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                       KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (char c : text) {
      unsigned code = 0;
      if (c >= 'a' && c <= 'z') code = letters[c - 'a'];
      else if (c == '0') code = KEY_0;
      else if (c >= '1' && c <= '9') code = KEY_1 + static_cast<unsigned>(c - '1');
      else if (c == '/') code = KEY_SLASH;
      else if (c == '.') code = KEY_DOT;
      else if (c == '-') code = KEY_MINUS;
      ASSERT_NE(code, 0u) << "cannot type " << c;
      key(code);
    }
  }
  void backTab(int times = 1) {
    for (int i = 0; i < times; ++i) {
      keyboard_.chord({KEY_LEFTSHIFT, KEY_TAB});
      std::this_thread::sleep_for(80ms);
    }
  }

  fs::path output() const {
    auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return fs::path(VELTO_TEST_OUTPUT) / test->name();
  }
  void screenshot(const std::string& name) {
    std::string command = "DISPLAY=" + display_.name() + " import -window root '" + (output() / name).string() + "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
  }

  PrivateDisplay display_;
  AppBundle bundle_;
  XClient keyboard_{display_.name()};
  std::unique_ptr<Spawned> app_;
};

// From the title: the program and settings buttons, the profile list, the
// live switch, its profile and how it is chosen, then the first control.
constexpr int tabsToFirstControl = 7;

TEST_F(KeyboardPaths, EscRecordedOverABindingIsUndoneFromTheConfirmation) {
  start({{"bindings", {{"office", {{"k1", "key:F5"}}}}}});
  key(KEY_TAB, tabsToFirstControl);
  key(KEY_ENTER);
  // Esc is a key like any other while recording: it is saved at once.
  key(KEY_ESC);
  ASSERT_TRUE(storedSoon([](const json& s) { return bound(s, "k1") == "key:Esc"; }))
      << stored() << bundle_.err();
  screenshot("recorded-esc.png");
  // The focus is on Done; Undo sits just before it.
  backTab();
  key(KEY_ENTER);
  EXPECT_TRUE(storedSoon([](const json& s) { return bound(s, "k1") == "key:F5"; }))
      << stored();
  screenshot("undone.png");
}

TEST_F(KeyboardPaths, AClearedBindingComesBackWithUndo) {
  start({{"bindings", {{"office", {{"k1", "key:F5"}}}}}});
  key(KEY_TAB, tabsToFirstControl);
  key(KEY_ENTER);
  key(KEY_TAB);
  ASSERT_TRUE(storedSoon([](const json& s) { return bound(s, "k1") == "key:Tab"; }))
      << stored() << bundle_.err();
  // Done, then "more options", opened; its first button clears.
  key(KEY_TAB);
  key(KEY_ENTER);
  key(KEY_TAB);
  key(KEY_ENTER);
  ASSERT_TRUE(storedSoon([](const json& s) { return bound(s, "k1").empty(); })) << stored();
  screenshot("cleared.png");
  // One undo returns to the binding the editor was opened on.
  backTab();
  key(KEY_ENTER);
  EXPECT_TRUE(storedSoon([](const json& s) { return bound(s, "k1") == "key:F5"; }))
      << stored();
}

TEST_F(KeyboardPaths, AChordHeldByAnotherControlIsMovedAndTheMoveUndone) {
  start({{"bindings", {{"office", {{"k1", "key:F5"}, {"k2", "key:Ctrl+K"}}}}}});
  key(KEY_TAB, tabsToFirstControl);
  key(KEY_ENTER);
  keyboard_.chord({KEY_LEFTCTRL, KEY_K});
  // Saved, never refused: both controls hold it until the user moves it.
  ASSERT_TRUE(storedSoon([](const json& s) { return bound(s, "k1") == "key:Ctrl+K"; }))
      << stored() << bundle_.err();
  EXPECT_EQ(bound(stored(), "k2"), "key:Ctrl+K");
  std::this_thread::sleep_for(300ms);
  screenshot("conflict.png");
  // Done, Undo, Record again, then the offer to move it here.
  backTab(3);
  key(KEY_ENTER);
  ASSERT_TRUE(storedSoon([](const json& s) { return bound(s, "k2").empty(); })) << stored();
  EXPECT_EQ(bound(stored(), "k1"), "key:Ctrl+K");
  backTab();
  key(KEY_ENTER);
  EXPECT_TRUE(storedSoon([](const json& s) {
    return bound(s, "k1") == "key:F5" && bound(s, "k2") == "key:Ctrl+K";
  })) << stored();
}

TEST_F(KeyboardPaths, AChordTheDesktopOwnsIsSavedWithAWarning) {
  start(json::object());
  key(KEY_TAB, tabsToFirstControl);
  key(KEY_ENTER);
  keyboard_.chord({KEY_LEFTALT, KEY_TAB});
  EXPECT_TRUE(storedSoon([](const json& s) { return bound(s, "k1") == "key:Alt+Tab"; }))
      << stored() << bundle_.err();
  std::this_thread::sleep_for(300ms);
  screenshot("desktop-chord.png");
}

TEST_F(KeyboardPaths, AMediaKeyIsStoredByTheRecordersNameAndShownInWords) {
  start(json::object());
  key(KEY_TAB, tabsToFirstControl);
  key(KEY_ENTER);
  keyboard_.chord({KEY_LEFTCTRL, KEY_PLAYPAUSE});
  // What is stored stays the recorder's name; the screenshot shows "Ctrl + 播放/暂停".
  EXPECT_TRUE(storedSoon([](const json& s) { return bound(s, "k1") == "key:Ctrl+MediaPlayPause"; }))
      << stored() << bundle_.err();
  std::this_thread::sleep_for(300ms);
  screenshot("media-key.png");
}

TEST_F(KeyboardPaths, KeptProgramsAreSwitchedToAndDeletedFromTheKeyboard) {
  start({{"programs", {{"Alpha", program("Alpha")}, {"Beta", program("Beta")}}},
         {"keyboard_program", program("Alpha")},
         {"keyboard_program_enabled", true}});
  key(KEY_TAB);
  key(KEY_ENTER);
  std::this_thread::sleep_for(500ms);
  screenshot("programs.png");
  // From the import field: Alpha is in use (its switch is off), so its
  // delete button, then Beta's switch.
  key(KEY_TAB, 2);
  key(KEY_ENTER);
  ASSERT_TRUE(storedSoon([](const json& s) { return s["keyboard_program"].value("name", "") == "Beta"; }))
      << stored() << bundle_.err();
  // The focus stays on Beta's row: its delete button, Beta being in use now.
  key(KEY_ENTER);
  ASSERT_TRUE(storedSoon([](const json& s) { return !s["programs"].contains("Beta"); })) << stored();
  json now = stored();
  EXPECT_TRUE(now["keyboard_program"].is_null());
  EXPECT_EQ(now["keyboard_program_enabled"], false);
  EXPECT_TRUE(now["programs"].contains("Alpha"));
  // And from there to Alpha's delete button, which takes the last one.
  key(KEY_TAB);
  key(KEY_ENTER);
  EXPECT_TRUE(storedSoon([](const json& s) { return s["programs"].empty(); })) << stored();
}

// Imported through the page's own file field and the desktop's file chooser,
// typed as a keyboard user would; the program comes back as it was written.
TEST_F(KeyboardPaths, AnImportedProgramKeepsTheOrderItWasWrittenIn) {
  const std::string written =
      R"({"name":"顺序","version":2,"kind":"keyboard","events":{"knob_right":[{"text":"b"}],"k9":[{"key":"F5"},{"delay_ms":5}],"k1":[{"key":"Esc"}]}})";
  // A path typed key by key: lower-case letters, digits and punctuation only.
  const fs::path folder = "/tmp/velto-order-" + std::to_string(getpid());
  fs::create_directories(folder);
  const fs::path file = folder / "program.json";
  std::ofstream(file) << written;
  start(json::object());
  key(KEY_TAB);
  key(KEY_ENTER);
  std::this_thread::sleep_for(500ms);
  // The import field has the focus; it opens the file chooser, where "/"
  // starts a location.
  key(KEY_SPACE);
  std::this_thread::sleep_for(1500ms);
  typePath(file.string());
  std::this_thread::sleep_for(300ms);
  key(KEY_ENTER);
  bool imported = storedSoon([](const json& s) {
    auto used = s.find("keyboard_program");
    return used != s.end() && used->is_object() && used->value("name", "") == "顺序";
  });
  fs::remove_all(folder);
  ASSERT_TRUE(imported) << stored() << bundle_.err();
  auto kept = nlohmann::ordered_json::parse(readFile(bundle_.dir() / "settings.json"), nullptr, false);
  EXPECT_EQ(kept["keyboard_program"].dump(), written);
  EXPECT_EQ(kept["programs"]["顺序"].dump(), written);
  std::this_thread::sleep_for(300ms);
  screenshot("imported-program.png");
}

TEST_F(KeyboardPaths, StartAtLoginAndHelpAreInTheSettingsDialog) {
  start(json::object());
  const fs::path entry = bundle_.dir() / "config" / "autostart" / "com.r63.desktop.ai.desktop";
  // The settings button; the dialog opens on its first field, the weather.
  key(KEY_TAB, 2);
  key(KEY_ENTER);
  std::this_thread::sleep_for(500ms);
  key(KEY_TAB);
  key(KEY_SPACE);
  EXPECT_TRUE(waitFor([&] { return fs::is_regular_file(entry); }, 15s)) << bundle_.err();
  key(KEY_SPACE);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(entry); }, 15s));
  key(KEY_TAB);
  key(KEY_ENTER);
  std::this_thread::sleep_for(1s);
  screenshot("help.png");
}

TEST_F(KeyboardPaths, TheWindowsMenuSwitchesStartAtLoginAndOpensHelp) {
  start(json::object());
  const fs::path entry = bundle_.dir() / "config" / "autostart" / "com.r63.desktop.ai.desktop";
  // F10 opens the window's first menu; its first item is start at login.
  auto choose = [&](int item) {
    key(KEY_F10);
    std::this_thread::sleep_for(300ms);
    key(KEY_DOWN, item);
    key(KEY_ENTER);
  };
  choose(1);
  EXPECT_TRUE(waitFor([&] { return fs::is_regular_file(entry); }, 15s)) << bundle_.err();
  key(KEY_F10);
  std::this_thread::sleep_for(300ms);
  key(KEY_DOWN);
  std::this_thread::sleep_for(300ms);
  screenshot("window-menu.png");
  key(KEY_ENTER);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(entry); }, 15s));
  // Help opens inside the page (the screenshot); the desktop's handler,
  // which this test bed lacks, is not asked.
  choose(2);
  std::this_thread::sleep_for(1s);
  screenshot("window-help.png");
  EXPECT_EQ(bundle_.err().find("no handler opened the help page"), std::string::npos) << bundle_.err();
}

}  // namespace
