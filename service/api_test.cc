/*
 * Drives the settings API through its one entry point, Api::call, and checks the status, the
 * answer and what reached the disk. Each test gets a new fixture: a temporary folder, a store over
 * settings.json in it, and an Api that starts from the default settings. Saved state is read back
 * through the store, not through the Api, so a change kept only in memory would fail the test. A
 * recording link stands in for the live link to check when changes are announced. The request
 * guard, allowApiRequest, is a free function and is tested by itself.
 */
#include "service/api.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "service/json_document.h"
#include "service/testing/page_catalog.h"
#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;
using json = Json;

// Starts from one accepted request and changes one header per row, so a row that fails points at
// one rule. Repeated headers are refused even when both copies are right, and the token must match
// in full: a different last character or one extra character is enough to refuse it.
TEST(ApiGuard, NeedsOneExactHostAndOneMatchingToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string bearer = "Bearer " + token;
  struct Case {
    std::vector<std::string> hosts;
    std::vector<std::string> auth;
    bool allowed;
  };
  const Case cases[] = {
      {{"127.0.0.1:8080"}, {bearer}, true},
      {{"127.0.0.1:8080"}, {}, false},
      {{"127.0.0.1:8080"}, {"Bearer 0123456789abcdef0123456789abcdee"}, false},
      {{"127.0.0.1:8080"}, {"Bearer " + token + "x"}, false},
      {{"127.0.0.1:8080"}, {"bearer " + token}, false},
      {{"127.0.0.1:8080"}, {token}, false},
      {{"127.0.0.1:8080"}, {bearer, bearer}, false},
      {{"localhost:8080"}, {bearer}, false},
      {{"127.0.0.1:8081"}, {bearer}, false},
      {{"127.0.0.1"}, {bearer}, false},
      {{"evil.example:8080"}, {bearer}, false},
      {{}, {bearer}, false},
      {{"127.0.0.1:8080", "127.0.0.1:8080"}, {bearer}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowApiRequest(c.hosts, c.auth, 8080, token), c.allowed)
        << testing::PrintToString(c.hosts) << " " << testing::PrintToString(c.auth);
  }
  EXPECT_FALSE(allowApiRequest({"127.0.0.1:8080"}, {"Bearer "}, 8080, ""));
}

// Without events this gives a program that the API accepts, so tests that care only about names
// and counts can pass just a name.
json program(const std::string& name, json events = json::object()) {
  return {{"kind", "keyboard"}, {"version", 2}, {"name", name}, {"events", std::move(events)}};
}

std::string importing(const json& document) { return json{{"program", document}}.dump(); }

// nested(3) gives "[[[]]]". The brackets balance, so the text is valid JSON and only its depth can
// be the reason for refusing it.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The order of the members matters: the store's path comes from dir_ and the Api keeps a reference
// to the store, so each must be built after, and destroyed before, the one above it.
class ApiTest : public testing::Test {
 protected:
  // Loads the file again on each call. A failed load is reported with its reason and gives a null
  // value, so the test goes on; gtest's ASSERT macros can't be used here because the function
  // returns a value.
  json stored() {
    std::string error;
    auto settings = store_.load(error);
    EXPECT_TRUE(settings) << error;
    return settings.value_or(json());
  }

  TempDir dir_;
  SettingsStore store_{dir_.path() / "settings.json", pageCatalog()};
  // The Api starts from defaults held in memory, and building the fixture saves nothing. The
  // refusal test depends on that when it checks that no settings file exists.
  Api api_{store_, defaultSettings()};
};

// The calls build on each other: later checks expect the bindings left by earlier ones, so a step
// can't be moved or removed alone.
TEST_F(ApiTest, ChangesAreSavedAndAnsweredWithTheNewSettings) {
  auto reply = api_.call("binding", R"({"app":"office","control":"k5","binding":"key:Q"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["config"]["bindings"]["office"]["k5"], "key:Q");
  EXPECT_EQ(stored()["bindings"]["office"]["k5"], "key:Q");
  // A shortcut made only of modifier keys is accepted as a binding.
  EXPECT_EQ(api_.call("binding", R"({"app":"chatgpt","control":"k2","binding":"key:Ctrl+Fn+LeftShift"})").status, 200);

  // The braces make each control's value an array of one-member objects: k1 holds [{"key":"Esc"}],
  // and knob_right holds a text step followed by a delay step.
  auto imported = program("Velto 自检程序", {{"k1", {{{"key", "Esc"}}}}, {"knob_right", {{{"text", "好"}}, {{"delay_ms", 10}}}}});
  reply = api_.call("program", importing(imported));
  EXPECT_EQ(reply.status, 200) << reply.body;
  // One import has three effects, checked in turn: the program becomes the current one, is kept
  // under its name, and is switched on.
  EXPECT_EQ(stored()["keyboard_program"], imported);
  EXPECT_EQ(stored()["programs"]["Velto 自检程序"], imported);
  EXPECT_EQ(stored()["keyboard_program_enabled"], true);
  EXPECT_EQ(api_.call("program-enable", R"({"enabled":false})").status, 200);
  EXPECT_EQ(stored()["keyboard_program_enabled"], false);

  EXPECT_EQ(api_.call("keyboard-live-enable", R"({"enabled":true})").status, 200);
  EXPECT_EQ(api_.call("state", "").body["keyboard_live"]["enabled"], true);
  EXPECT_EQ(api_.call("weather-mode", R"({"mode":"celsius"})").status, 200);
  EXPECT_EQ(stored()["weather_mode"], "celsius");

  EXPECT_EQ(api_.call("binding", R"({"app":"office","control":"k5","binding":null})").status, 200);
  // k5 was the only binding of office, so removing it takes the whole office entry away instead of
  // leaving an empty object behind.
  EXPECT_EQ(stored()["bindings"], json({{"chatgpt", {{"k2", "key:Ctrl+Fn+LeftShift"}}}}));
  // Removing what is not there changes nothing.
  EXPECT_EQ(api_.call("binding", R"({"app":"coding","control":"k1","binding":null})").status, 200);
  EXPECT_EQ(api_.call("binding", R"({"app":"chatgpt","control":"k1","binding":null})").status, 200);
  // The two removals cover a profile with no bindings at all and a profile that has a different
  // control bound. Neither may leave an empty entry such as "coding" behind.
  EXPECT_EQ(stored()["bindings"], json({{"chatgpt", {{"k2", "key:Ctrl+Fn+LeftShift"}}}}));

  EXPECT_EQ(api_.call("settings", "{}").body, json({{"config", stored()}}));
  EXPECT_EQ(api_.call("reset", "{}").status, 200);
  // Reset also drops the imported program and the weather mode, and the defaults are written to
  // the file, not just put back in memory.
  EXPECT_EQ(stored(), defaultSettings());
}

TEST_F(ApiTest, TheSettingsCarryTheNoticeOfASetAsideFile) {
  Api noticed(store_, defaultSettings(), "设置文件未通过检查");
  EXPECT_EQ(noticed.call("settings", "").body["notice"], "设置文件未通过检查");
  // Without a notice the member is left out of the answer altogether.
  EXPECT_FALSE(api_.call("settings", "").body.contains("notice"));
}

TEST_F(ApiTest, RefusedCallsSayWhyAndStoreNothing) {
  // 257 steps is one over the limit of 256. Each step is tiny, so the total size can't be what
  // refuses the program.
  json manyActions = json::array();
  for (int i = 0; i < 257; ++i) manyActions.push_back({{"delay_ms", 1}});
  // Each control gets exactly 256 steps of 100 bytes, which is within the limits for steps and for
  // text, so only the total size is left to refuse it. One control holds 25,600 bytes of text, so
  // three already pass 64 KB.
  json wideEvents = json::object();
  for (const auto& control : pageCatalog().controls) {
    for (int i = 0; i < 256; ++i) wideEvents[control].push_back({{"text", std::string(100, 'w')}});
  }
  // Used once as a control's steps and once under an unknown member. The rows expect the message
  // about the item count or the unknown field, not the one about size.
  std::string flatNumbers = "[1";  // 400,000 numbers, about 0.8 MB
  for (int i = 1; i < 400000; ++i) flatNumbers += ",1";
  flatNumbers += "]";

  // `says` is a fragment of the expected error, so a row that is refused for the wrong reason
  // fails too.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* says;
  };
  // A malformed body gives 400, a well-formed call that the current settings can't satisfy gives
  // 409, and an unknown call gives 404. The 409 row needs a state with no imported program, which
  // holds because no row stores anything. Numeric rows sit just past their limits, such as a name
  // of 101 bytes or a delay of 10001.
  const Case cases[] = {
      {"binding", "not json", 400, "JSON"},
      {"binding", "[]", 400, "应为对象"},
      {"binding", R"({"app":"office","control":"k5"})", 400, "缺少 “binding”"},
      {"binding", R"({"app":"../x","control":"k5","binding":"key:Q"})", 400, "不是已知的配置"},
      {"binding", R"({"app":"banking","control":"k5","binding":"key:Q"})", 400, "不是已知的配置"},
      {"binding", R"({"app":"office","control":"K5","binding":"key:Q"})", 400, "不是已知的按键"},
      {"binding", R"({"app":"office","control":"k17","binding":"key:Q"})", 400, "不是已知的按键"},
      {"binding", R"({"app":"office","control":"k5","binding":7})", 400, "应为文字或 null"},
      {"binding", R"({"app":"office","control":"k5","binding":"key:Ctrl+Ctrl+K"})", 400, "可录制的快捷键"},
      {"binding", R"({"app":"office","control":"k5","binding":"Ctrl+K"})", 400, "可录制的快捷键"},
      {"binding", R"({"app":"office","control":"k5","binding":"key:Q","also":1})", 400, "不认识的字段"},
      {"binding", R"({"app":{},"control":"k5","binding":"key:Q"})", 400, "app 应为文字"},
      {"program", R"({"program":{"kind":{}}})", 400, "program.kind 应为文字"},
      {"program", importing({{"kind", "mouse"}, {"version", 2}, {"name", "P"}, {"events", json::object()}}), 400,
       "应为 keyboard"},
      {"program", R"({"program":{"kind":"keyboard","version":2,"events":{}}})", 400, "缺少 “name”"},
      {"program", importing(program("")), 400, "program.name 不能为空"},
      {"program", importing(program(std::string(101, 'n'))), 400, "超过 100 字节"},
      {"program", importing({{"kind", "keyboard"}, {"version", 3}, {"name", "P"}, {"events", json::object()}}), 400,
       "1 到 2"},
      {"program", importing({{"kind", "keyboard"}, {"version", 1.5}, {"name", "P"}, {"events", json::object()}}),
       400, "应为整数"},
      {"program", importing(program("P", {{"k99", json::array()}})), 400, "“k99” 不是已知的按键"},
      {"program", importing(program("P", {{"k1", {{{"key", "Esc"}, {"text", "x"}}}}})), 400, "中的一项"},
      {"program", importing(program("P", {{"k1", {json::object()}}})), 400, "中的一项"},
      {"program", importing(program("P", {{"k1", {{{"key", "Escape"}}}}})), 400, "program.events.k1[0].key"},
      {"program", importing(program("P", {{"k1", {{{"delay_ms", 10001}}}}})), 400, "0 到 10000"},
      {"program", importing(program("P", {{"k1", {{{"delay_ms", -1}}}}})), 400, "0 到 10000"},
      {"program", importing(program("P", {{"k1", {{{"text", std::string(1001, 't')}}}}})), 400, "超过 1000 字节"},
      {"program", importing(program("P", {{"k1", manyActions}})), 400, "超过 256 项"},
      {"program", importing(program("P", wideEvents)), 400, "超过 64 KB"},
      {"program", R"({"program":{"kind":"keyboard","version":2,"name":"P","events":{"k1":)" + flatNumbers + "}}}",
       400, "超过 256 项"},
      {"program", R"({"program":{"kind":"keyboard","version":2,"name":"P","events":{},"notes":)" + flatNumbers + "}}",
       400, "不认识的字段 “notes”"},
      {"program", R"({"program":)" + nested(1500) + "}", 400, "嵌套"},
      {"program", R"({"program":)" + nested(50000) + "}", 400, "嵌套"},
      {"program-enable", R"({"enabled":true})", 409, "还没有导入"},
      {"keyboard-live-enable", R"({"enabled":"yes"})", 400, "enabled 应为true 或 false"},
      {"keyboard-live-enable", "{}", 400, "缺少 “enabled”"},
      {"weather-mode", R"({"mode":"kelvin"})", 400, "off、celsius 或 fahrenheit"},
      {"pin-profile", "{}", 400, "缺少 “profile”"},
      {"pin-profile", R"({"profile":"banking"})", 400, "不是已知的配置"},
      {"pin-profile", R"({"profile":"Office"})", 400, "不是已知的配置"},
      {"pin-profile", R"({"profile":null})", 400, "profile 应为文字"},
      {"pin-profile", R"({"profile":["office"]})", 400, "profile 应为文字"},
      {"pin-profile", R"({"profile":"office","app":"office"})", 400, "不认识的字段"},
      {"pin-profile", json{{"profile", std::string(40, 'a')}}.dump(), 400, "profile"},
      {"live", R"({"verbose":true})", 400, "不认识的字段"},
      {"settings", R"({"x":1})", 400, "不认识的字段"},
      {"no-such-call", "{}", 404, "没有这个调用"},
  };
  for (const auto& c : cases) {
    auto reply = api_.call(c.name, c.body);
    // The body is cut to 120 bytes because some are hundreds of kilobytes long and would flood a
    // failure message.
    auto where = std::string(c.name) + " " + c.body.substr(0, 120);
    EXPECT_EQ(reply.status, c.status) << where << " " << reply.body;
    // A reply without an error member falls back to a default that doesn't contain the fragment,
    // so the check fails instead of throwing.
    EXPECT_NE(reply.body.value("error", "").find(c.says), std::string::npos) << where << " " << reply.body;
    EXPECT_FALSE(fs::exists(store_.file())) << where;
  }
  // The loop looked at the disk; this checks that the settings in memory are unchanged as well.
  EXPECT_EQ(api_.call("settings", "").body["config"], defaultSettings());
}

// A program comes back as the user wrote it: its members, its controls and
// each step in their order, from the call's answer, the file and a restart.
TEST_F(ApiTest, AnImportedProgramKeepsTheOrderItWasWrittenIn) {
  // The controls are written in the reverse of alphabetical order, so any sorting on the way would
  // show in the text.
  const std::string written =
      R"({"name":"顺序","version":2,"kind":"keyboard","events":{"knob_right":[{"text":"b"}],"k9":[{"key":"F5"},{"delay_ms":5}],"k1":[{"key":"Esc"}]}})";
  // The program is joined in as text, so the Api receives exactly the bytes that the answers are
  // compared with.
  auto reply = api_.call("program", R"({"program":)" + written + "}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(toJsonText(reply.body["config"]["keyboard_program"]), written);
  EXPECT_EQ(toJsonText(stored()["programs"]["顺序"]), written);
  // A second Api built from the saved file plays the part of a restart.
  Api restarted{store_, stored()};
  EXPECT_EQ(toJsonText(restarted.call("settings", "{}").body["config"]["keyboard_program"]), written);
  // Switching back to it from another keeps the order too.
  ASSERT_EQ(api_.call("program", importing(program("other"))).status, 200);
  // Importing "other" made it the current program, so this has to bring the first one back from
  // the kept programs.
  ASSERT_EQ(api_.call("program-select", R"({"name":"顺序"})").status, 200);
  EXPECT_EQ(toJsonText(stored()["keyboard_program"]), written);
}

// P0 to P31 fill the 32 places, so the new name P32 is refused and P31, the last import, stays
// current. Importing P0 again replaces the kept one, so the count stays at 32.
TEST_F(ApiTest, KeepsAtMost32ProgramsButAlwaysTakesOneOfAKeptName) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(api_.call("program", importing(program("P" + std::to_string(i)))).status, 200);
  auto reply = api_.call("program", importing(program("P32")));
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(stored()["keyboard_program"]["name"], "P31");
  auto replaced = program("P0", {{"k1", {{{"key", "F5"}}}}});
  EXPECT_EQ(api_.call("program", importing(replaced)).status, 200);
  EXPECT_EQ(stored()["programs"]["P0"], replaced);
  EXPECT_EQ(stored()["programs"].size(), 32u);
}

TEST_F(ApiTest, KeptProgramsCanBeSwitchedToAndDeletedToMakeRoom) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(api_.call("program", importing(program("P" + std::to_string(i)))).status, 200);
  // Switched off first, so that the check below proves that selecting a program also switches it
  // on.
  ASSERT_EQ(api_.call("program-enable", R"({"enabled":false})").status, 200);

  EXPECT_EQ(api_.call("program-select", R"({"name":"P3"})").status, 200);
  EXPECT_EQ(stored()["keyboard_program"], program("P3"));
  EXPECT_EQ(stored()["keyboard_program_enabled"], true);

  // Another program gone leaves the one in use running.
  EXPECT_EQ(api_.call("program-delete", R"({"name":"P0"})").status, 200);
  EXPECT_FALSE(stored()["programs"].contains("P0"));
  EXPECT_EQ(stored()["keyboard_program"]["name"], "P3");
  EXPECT_EQ(stored()["keyboard_program_enabled"], true);
  // Deleting P0 left 31 programs, so P32 now fits. Being an import, it also becomes the program in
  // use, which the next deletion relies on.
  EXPECT_EQ(api_.call("program", importing(program("P32"))).status, 200);

  // The one in use gone stops it.
  EXPECT_EQ(api_.call("program-delete", R"({"name":"P32"})").status, 200);
  // No other kept program takes over: the current program becomes null and is switched off, while
  // the other 31 stay.
  EXPECT_EQ(stored()["keyboard_program"], nullptr);
  EXPECT_EQ(stored()["keyboard_program_enabled"], false);
  EXPECT_EQ(stored()["programs"].size(), 31u);

  // P0 was deleted above, so the name is well formed but no longer kept, which is a 409 and not a
  // 400.
  const std::pair<const char*, const char*> refused[] = {
      {"program-select", R"({"name":"P0"})"}, {"program-delete", R"({"name":"P0"})"}};
  for (const auto& [call, body] : refused) {
    auto reply = api_.call(call, body);
    EXPECT_EQ(reply.status, 409) << call;
    EXPECT_NE(reply.body.value("error", "").find("没有保存名为"), std::string::npos) << reply.body;
  }
  // The last body names P1, which is still kept. If the extra member were ignored, the delete
  // would succeed, and the final count would show it.
  for (const char* body : {R"({"name":""})", R"({})", R"({"name":3})", R"({"name":"P1","x":1})"}) {
    EXPECT_EQ(api_.call("program-select", body).status, 400) << body;
    EXPECT_EQ(api_.call("program-delete", body).status, 400) << body;
  }
  EXPECT_EQ(stored()["programs"].size(), 31u);
}

TEST_F(ApiTest, PinsAProfileOfTheCatalog) {
  EXPECT_EQ(api_.call("settings", "").body["config"]["pinned_profile"], "office");
  // The default is office, so ending the loop on it makes every step a real change: office to
  // coding, to custom, and back.
  for (const char* profile : {"coding", "custom", "office"}) {
    auto reply = api_.call("pin-profile", json{{"profile", profile}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["config"]["pinned_profile"], profile);
    EXPECT_EQ(stored()["pinned_profile"], profile);
  }
  // The loop ended on the default profile, so another one is pinned first to give the reset
  // something to undo.
  EXPECT_EQ(api_.call("pin-profile", R"({"profile":"meeting"})").status, 200);
  EXPECT_EQ(api_.call("reset", "").body["config"]["pinned_profile"], "office");
}

// Records what the link hears, and what was on disk at that moment.
class RecordingLink : public LiveLinkView {
 public:
  explicit RecordingLink(const SettingsStore& store) : store_(store) {}
  // Loads the file during the call itself. If the Api announced a change before saving it, this
  // copy would still hold the older settings.
  void settingsChanged(const json& config) override {
    heard.push_back(config);
    std::string error;
    auto onDisk = store_.load(error);
    // A failed load is recorded as null, which keeps both lists the same length so that one index
    // fits both.
    storedWhenHeard.push_back(onDisk ? *onDisk : json());
  }
  // The "from" member marks the answer as the link's own, so it can't be mistaken for one that the
  // Api makes up.
  json describe() const override { return {{"running", true}, {"from", "the link"}}; }

  std::vector<json> heard, storedWhenHeard;

 private:
  const SettingsStore& store_;
};

TEST_F(ApiTest, TheLiveLinkHearsEverySavedChangeAfterItIsOnDiskAndNothingElse) {
  RecordingLink link(store_);
  api_.attach(&link);
  ASSERT_EQ(link.heard.size(), 1u);  // the settings as they are
  EXPECT_EQ(link.heard[0], defaultSettings());

  EXPECT_EQ(api_.call("keyboard-live-enable", R"({"enabled":true})").status, 200);
  EXPECT_EQ(api_.call("pin-profile", R"({"profile":"banking"})").status, 400);
  EXPECT_EQ(api_.call("settings", "").status, 200);
  EXPECT_EQ(api_.call("live", "").status, 200);
  EXPECT_EQ(api_.call("pin-profile", R"({"profile":"coding"})").status, 200);
  // Three in all: the one on attaching, the live switch and the coding profile. The refused pin
  // and the two reading calls add none.
  ASSERT_EQ(link.heard.size(), 3u);
  EXPECT_EQ(link.heard[1]["keyboard_live"]["enabled"], true);
  EXPECT_EQ(link.heard[2]["pinned_profile"], "coding");
  // Starts at 1 because entry 0 was heard on attaching, before anything had been saved.
  for (std::size_t i = 1; i < link.heard.size(); ++i) EXPECT_EQ(link.storedWhenHeard[i], link.heard[i]) << i;

  // The file has to go first, since a folder can't be created beneath a regular file. The inner
  // folder keeps the one in the file's place from being empty.
  fs::remove(store_.file());
  fs::create_directories(store_.file() / "blocked");  // saving fails from now on
  EXPECT_EQ(api_.call("pin-profile", R"({"profile":"gaming"})").status, 500);
  EXPECT_EQ(link.heard.size(), 3u);

  EXPECT_EQ(api_.call("live", "").body, json({{"live", {{"running", true}, {"from", "the link"}}}}));
  // The link is a local variable and is destroyed before the fixture's Api, so it is detached
  // here. Detaching sends no last announcement.
  api_.attach(nullptr);
  EXPECT_EQ(link.heard.size(), 3u);
}

// With no link attached the Api answers from its own settings: the live switch as saved, the
// pinned profile as the current one, and a reason why nothing runs.
TEST_F(ApiTest, WithoutALinkTheLiveCallSaysItDoesNotRun) {
  EXPECT_EQ(api_.call("keyboard-live-enable", R"({"enabled":true})").status, 200);
  EXPECT_EQ(api_.call("pin-profile", R"({"profile":"writing"})").status, 200);
  auto reply = api_.call("live", "{}");
  ASSERT_EQ(reply.status, 200);
  const auto& live = reply.body["live"];
  EXPECT_EQ(live["enabled"], true);
  EXPECT_EQ(live["running"], false);
  EXPECT_EQ(live["profile"], "writing");
  EXPECT_FALSE(live["reason"].get<std::string>().empty());
  // The existing call keeps its answer.
  EXPECT_EQ(api_.call("state", "").body, json({{"keyboard_live", {{"enabled", true}}}}));
}

TEST_F(ApiTest, AFailedSaveLeavesTheSettingsAsTheyWere) {
  // Nothing was saved earlier in this test, so there is no file to remove before the folder is
  // made.
  fs::create_directories(store_.file() / "blocked");  // the file's place is taken by a folder
  auto reply = api_.call("keyboard-live-enable", R"({"enabled":true})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.value("error", "").find("未能保存"), std::string::npos);
  // Read from the Api's memory: the new value must not stay there when the save has failed.
  EXPECT_EQ(api_.call("state", "").body["keyboard_live"]["enabled"], false);
}

}  // namespace
}  // namespace velto::service
