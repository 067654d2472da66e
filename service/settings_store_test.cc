#include "service/settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsPath, FollowsTestOverrideThenXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{{"R63_TEST_CONFIG", "/tmp/x.json"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/tmp/x.json"},
      {{{"R63_TEST_CONFIG", ""}, {"XDG_CONFIG_HOME", "/c"}}, "/c/Velto/settings.json"},
      {{{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/Velto/settings.json"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config/Velto/settings.json"},
      {{{"HOME", "/h"}}, "/h/.config/Velto/settings.json"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = settingsPath([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.path);
  }
}

TEST(SettingsStore, MissingFileGivesDefaultsAndStoredKeysOverrideThem) {
  TempDir dir;
  SettingsStore store(dir.path() / "settings.json");
  std::string error;
  EXPECT_EQ(store.load(error), defaultSettings());

  writeFile(store.file(), R"({"keyboard_program_enabled": true, "extra": 1})");
  auto loaded = store.load(error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ((*loaded)["keyboard_program_enabled"], true);
  EXPECT_EQ((*loaded)["extra"], 1);
  EXPECT_EQ((*loaded)["bindings"], nlohmann::json::object());
}

TEST(SettingsStore, DamagedFileIsReportedAndLeftAlone) {
  TempDir dir;
  SettingsStore store(dir.path() / "settings.json");
  for (const char* text : {"{not json", "[1,2]", "\"text\""}) {
    writeFile(store.file(), text);
    std::string error;
    EXPECT_FALSE(store.load(error)) << text;
    EXPECT_NE(error.find("settings.json"), std::string::npos);
    EXPECT_EQ(readFile(store.file()), text);
  }
}

TEST(SettingsStore, SaveReplacesTheFileWholeAndPrivately) {
  TempDir dir;
  SettingsStore store(dir.path() / "Velto" / "settings.json");
  auto settings = defaultSettings();
  settings["bindings"]["office"]["k5"] = "key:Q";
  std::string error;
  ASSERT_TRUE(store.save(settings, error)) << error;
  settings["keyboard_live"]["enabled"] = true;
  ASSERT_TRUE(store.save(settings, error)) << error;

  EXPECT_EQ(store.load(error), settings);
  struct stat info {};
  ASSERT_EQ(stat(store.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the settings file remains: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.file().parent_path()), fs::directory_iterator()), 1);
}

TEST(SettingsStore, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  SettingsStore store(dir.path() / "settings.json");
  std::string error;
  ASSERT_TRUE(store.save(defaultSettings(), error));
  auto before = readFile(store.file());
  // A folder where the file should be renamed to makes the replacement fail
  // after the temporary file was written.
  SettingsStore blocked(dir.path() / "blocked");
  fs::create_directories(dir.path() / "blocked" / "inside");
  EXPECT_FALSE(blocked.save(defaultSettings(), error));
  EXPECT_NE(error.find("blocked"), std::string::npos);
  EXPECT_EQ(readFile(store.file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velto::service
