#include "service/settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "service/json_document.h"
#include "service/testing/page_catalog.h"
#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;
using json = Json;

void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Raw bytes in binary mode, so comparisons are exact. A file that cannot be opened reads as an
// empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries, folders included, without descending into them.
std::size_t filesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(SettingsPath, FollowsTestOverrideThenXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  // An empty override counts as unset, and a relative XDG_CONFIG_HOME is passed over in favour of
  // HOME rather than resolved against the working directory.
  const Case cases[] = {
      {{{"R63_TEST_CONFIG", "/tmp/x.json"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/tmp/x.json"},
      {{{"R63_TEST_CONFIG", ""}, {"XDG_CONFIG_HOME", "/c"}}, "/c/Velto/settings.json"},
      {{{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/Velto/settings.json"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config/Velto/settings.json"},
      {{{"HOME", "/h"}}, "/h/.config/Velto/settings.json"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Answers like getenv: nullptr for an unset name, otherwise a pointer into the case's own map,
    // which outlives the call.
    auto path = settingsPath([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.path);
  }
}

class SettingsStoreTest : public testing::Test {
 protected:
  TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this
  // initialiser reads dir_.path().
  SettingsStore store_{dir_.path() / "settings.json", pageCatalog()};
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndMissingMembersAreFilledIn) {
  std::string error;
  EXPECT_EQ(store_.load(error), defaultSettings());

  // Sets just two values, so whatever else load() returns has to come from the defaults.
  writeFile(store_.file(), R"({"keyboard_live": {"enabled": true}, "bindings": {"office": {"k5": "key:Q"}}})");
  auto loaded = store_.load(error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ((*loaded)["keyboard_live"]["enabled"], true);
  EXPECT_EQ((*loaded)["bindings"]["office"]["k5"], "key:Q");
  EXPECT_EQ((*loaded)["weather_mode"], "off");
  EXPECT_EQ((*loaded)["programs"], json::object());
}

// Files the loader refuses: damaged, hostile, or not files at all.
std::vector<std::pair<std::string, std::string>> refusedFiles() {
  json program = {{"kind", "keyboard"}, {"version", 2}, {"name", "B"}, {"events", json::object()}};
  return {
      {"{not json", "JSON"},
      {"[1,2]", "应为对象"},
      {"\"text\"", "应为对象"},
      {R"({"bindings":887})", "bindings 应为对象"},
      {R"({"bindings":{"office":{"k5":"key:Ctrl+Ctrl"}}})", "bindings.office.k5"},
      {R"({"bindings":{"bank":{}}})", "不是已知的配置"},
      {R"({"keyboard_live":{"enabled":true,"extra":1}})", "不认识的字段 “extra”"},
      {json({{"future", std::string(maxUnknownBytes, 'f')}}).dump(), "不认识的字段共超过 1 MB"},
      {R"({"keyboard_live":{"enabled":"on"}})", "keyboard_live.enabled"},
      {R"({"keyboard_program":{"kind":{}}})", "keyboard_program.kind"},
      {json({{"programs", {{"A", program}}}}).dump(), "name 与它在 programs 中的名称不同"},
      {R"({"programs":)" + std::string(1500, '[') + std::string(1500, ']') + "}", "嵌套"},
      {std::string(maxSettingsBytes, ' ') + "{}", "超过"},
  };
}

TEST_F(SettingsStoreTest, RefusedFilesAreReportedAndLeftAlone) {
  for (const auto& [text, says] : refusedFiles()) {
    writeFile(store_.file(), text);
    std::string error;
    // The excerpt keeps a failure message readable when the text is one of the very long ones.
    EXPECT_FALSE(store_.load(error)) << text.substr(0, 80);
    EXPECT_NE(error.find("settings.json"), std::string::npos) << error;
    EXPECT_NE(error.find(says), std::string::npos) << text.substr(0, 80) << ": " << error;
    // load() reports and nothing more; moving a refused file away is left to open().
    EXPECT_EQ(readFile(store_.file()), text);
  }
}

TEST_F(SettingsStoreTest, SpecialFilesAreRefusedWithoutWaitingOnThem) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a loader that waited would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(store_.file().c_str(), 0600), 0);
  std::string error;
  EXPECT_FALSE(store_.load(error));
  EXPECT_NE(error.find("不是普通文件"), std::string::npos) << error;
  fs::remove(store_.file());
  fs::create_directory(store_.file());
  EXPECT_FALSE(store_.load(error));
}

TEST_F(SettingsStoreTest, OpenSetsARefusedFileAsideAndStartsOnTheDefaults) {
  writeFile(store_.file(), R"({"bindings":887})");
  auto opened = store_.open();
  EXPECT_EQ(opened.settings, defaultSettings());
  EXPECT_NE(opened.notice.find("settings.json.invalid"), std::string::npos) << opened.notice;
  EXPECT_NE(opened.notice.find("bindings 应为对象"), std::string::npos) << opened.notice;
  EXPECT_FALSE(fs::exists(store_.file()));
  EXPECT_EQ(readFile(dir_.path() / "settings.json.invalid"), R"({"bindings":887})");

  // A second refused file never replaces the first one kept.
  writeFile(store_.file(), "{");
  opened = store_.open();
  EXPECT_EQ(readFile(dir_.path() / "settings.json.invalid"), R"({"bindings":887})");
  EXPECT_EQ(readFile(dir_.path() / "settings.json.invalid-2"), "{");

  // A file that loads is opened as it is, with no notice.
  std::string error;
  ASSERT_TRUE(store_.save(defaultSettings(), error)) << error;
  opened = store_.open();
  EXPECT_EQ(opened.notice, "");
  EXPECT_TRUE(fs::exists(store_.file()));
}

// Every name to keep it under is taken, as a read-only folder would refuse
// the rename too: the service starts, and saves nothing over the file until
// it could be kept.
TEST_F(SettingsStoreTest, ARefusedFileThatCannotBeRenamedIsNeverOverwritten) {
  writeFile(store_.file(), R"({"bindings":887})");
  for (int i = 1; i <= 100; ++i)
    writeFile(dir_.path() / ("settings.json.invalid" + (i == 1 ? std::string() : "-" + std::to_string(i))), "old");
  auto opened = store_.open();
  EXPECT_EQ(opened.settings, defaultSettings());
  EXPECT_NE(opened.notice.find("无法改名保留"), std::string::npos) << opened.notice;
  EXPECT_NE(opened.notice.find("bindings 应为对象"), std::string::npos) << opened.notice;

  std::string error;
  EXPECT_FALSE(store_.save(defaultSettings(), error));
  EXPECT_NE(error.find("以免覆盖"), std::string::npos) << error;
  EXPECT_EQ(readFile(store_.file()), R"({"bindings":887})");

  fs::remove(dir_.path() / "settings.json.invalid-7");
  ASSERT_TRUE(store_.save(defaultSettings(), error)) << error;
  EXPECT_EQ(readFile(dir_.path() / "settings.json.invalid-7"), R"({"bindings":887})");
  EXPECT_EQ(store_.load(error), defaultSettings());
}

// A newer build's members are not this build's to drop.
TEST_F(SettingsStoreTest, UnknownTopLevelMembersAreKeptAndWrittenBackAsTheyWere) {
  const json unknown = {{"pinned_profile", "office"}, {"future", {{"deep", {{"list", {1, "two", nullptr}}}}}}};
  json stored = unknown;
  stored["bindings"]["office"]["k5"] = "key:Q";
  writeFile(store_.file(), stored.dump());
  auto opened = store_.open();
  EXPECT_EQ(opened.notice, "");
  EXPECT_EQ(opened.settings["bindings"]["office"]["k5"], "key:Q");
  EXPECT_FALSE(opened.settings.contains("future"));
  std::string error;
  EXPECT_EQ(store_.load(error), opened.settings);

  auto changed = opened.settings;
  changed["weather_mode"] = "celsius";
  ASSERT_TRUE(store_.save(changed, error)) << error;
  auto written = json::parse(readFile(store_.file()));
  EXPECT_EQ(written["weather_mode"], "celsius");
  EXPECT_EQ(written["pinned_profile"], unknown["pinned_profile"]);
  EXPECT_EQ(written["future"], unknown["future"]);
  // The page can never add members of its own that way.
  EXPECT_FALSE(store_.save(json{{"future", 1}}, error));
}

TEST_F(SettingsStoreTest, OpenRemovesWhatKilledSavesLeftAndNothingElse) {
  writeFile(dir_.path() / ".settings.json.Ab12Cd", std::string(1000, 'x'));
  writeFile(dir_.path() / ".settings.json.notours", "keep");
  store_.open();
  EXPECT_FALSE(fs::exists(dir_.path() / ".settings.json.Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir_.path() / ".settings.json.notours"));
}

TEST_F(SettingsStoreTest, SaveWritesCompactlyReplacesTheFileWholeAndPrivately) {
  SettingsStore nested(dir_.path() / "Velto" / "settings.json", pageCatalog());
  auto settings = defaultSettings();
  settings["bindings"]["office"]["k5"] = "key:Q";
  std::string error;
  ASSERT_TRUE(nested.save(settings, error)) << error;
  settings["keyboard_live"]["enabled"] = true;
  ASSERT_TRUE(nested.save(settings, error)) << error;

  EXPECT_EQ(nested.load(error), settings);
  EXPECT_EQ(readFile(nested.file()), toJsonText(settings) + "\n");
  struct stat info {};
  ASSERT_EQ(stat(nested.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the settings file remains: no temporary file is left behind.
  EXPECT_EQ(filesIn(nested.file().parent_path()), 1u);
  // The folder is made for this user alone.
  ASSERT_EQ(stat(nested.file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SettingsStoreTest, SaveRefusesWhatLoadWouldRefuse) {
  std::string error;
  ASSERT_TRUE(store_.save(defaultSettings(), error));
  auto before = readFile(store_.file());
  auto bigProgram = json{{"kind", "keyboard"}, {"version", 2}, {"name", "big"},
                         {"events", {{"k1", json::array()}}}};
  // Seventy texts of 1000 characters put at least 70,000 bytes under one key. The program's name
  // matches its key in programs below, so a name mismatch cannot be the reason for the refusal.
  for (int i = 0; i < 70; ++i) bigProgram["events"]["k1"].push_back({{"text", std::string(1000, 'x')}});
  // One document of the wrong shape, then the oversized program in each of the two places a
  // program can be stored.
  for (const json& settings : {json({{"bindings", 887}}), json({{"keyboard_program", bigProgram}}),
                               json({{"programs", {{"big", bigProgram}}}})}) {
    EXPECT_FALSE(store_.save(settings, error)) << settings.dump().substr(0, 80);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readFile(store_.file()), before);
  }
  // A refused save must not leave a temporary file beside the settings either.
  EXPECT_EQ(filesIn(dir_.path()), 1u);
}

TEST_F(SettingsStoreTest, FailedSaveKeepsTheOldFile) {
  std::string error;
  ASSERT_TRUE(store_.save(defaultSettings(), error));
  auto before = readFile(store_.file());
  // A folder where the file should be renamed to makes the replacement fail
  // after the temporary file was written.
  SettingsStore blocked(dir_.path() / "blocked", pageCatalog());
  // The target is a folder with something in it, and a file cannot be renamed over a folder.
  fs::create_directories(dir_.path() / "blocked" / "inside");
  EXPECT_FALSE(blocked.save(defaultSettings(), error));
  EXPECT_NE(error.find("blocked"), std::string::npos);
  EXPECT_EQ(readFile(store_.file()), before);
  // The two entries are settings.json and the blocked folder; a leftover temporary file would make
  // three.
  EXPECT_EQ(filesIn(dir_.path()), 2u);
}

}  // namespace
}  // namespace velto::service
