#include "service/api.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;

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

class ApiTest : public testing::Test {
 protected:
  nlohmann::json stored() {
    std::string error;
    return *store_.load(error);
  }

  TempDir dir_;
  SettingsStore store_{dir_.path() / "settings.json"};
  Api api_{store_, defaultSettings()};
};

TEST_F(ApiTest, ChangesAreSavedAndAnsweredWithTheNewSettings) {
  auto reply = api_.call("binding", R"({"app":"office","control":"k5","binding":"key:Q"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["config"]["bindings"]["office"]["k5"], "key:Q");
  EXPECT_EQ(stored()["bindings"]["office"]["k5"], "key:Q");

  reply = api_.call("program", R"({"program":{"kind":"keyboard","version":2,"name":"P","events":{}}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(stored()["keyboard_program"]["name"], "P");
  EXPECT_EQ(stored()["keyboard_program_enabled"], true);
  EXPECT_EQ(api_.call("program-enable", R"({"enabled":false})").status, 200);
  EXPECT_EQ(stored()["keyboard_program_enabled"], false);

  EXPECT_EQ(api_.call("keyboard-live-enable", R"({"enabled":true})").status, 200);
  EXPECT_EQ(api_.call("state", "").body["keyboard_live"]["enabled"], true);

  EXPECT_EQ(api_.call("binding", R"({"app":"office","control":"k5","binding":null})").status, 200);
  EXPECT_EQ(stored()["bindings"], nlohmann::json::object());

  EXPECT_EQ(api_.call("reset", "{}").status, 200);
  EXPECT_EQ(stored(), defaultSettings());
}

TEST_F(ApiTest, MalformedCallsChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"binding", "not json"},
      {"binding", "[]"},
      {"binding", R"({"app":"office","control":"k5"})"},
      {"binding", R"({"app":"../x","control":"k5","binding":"key:Q"})"},
      {"binding", R"({"app":"office","control":"K5","binding":"key:Q"})"},
      {"binding", R"({"app":"office","control":"k5","binding":7})"},
      {"program", R"({"program":{"kind":"mouse","name":"P"}})"},
      {"program", R"({"program":{"kind":"keyboard"}})"},
      {"program-enable", R"({"enabled":true})"},  // nothing imported yet
      {"keyboard-live-enable", R"({"enabled":"yes"})"},
      {"no-such-call", "{}"},
  };
  for (auto [name, body] : cases) {
    EXPECT_GE(api_.call(name, body).status, 400) << name << " " << body;
    EXPECT_FALSE(fs::exists(store_.file())) << name << " " << body;
  }
  EXPECT_EQ(api_.call("settings", "").body["config"], defaultSettings());
}

TEST_F(ApiTest, AFailedSaveLeavesTheSettingsAsTheyWere) {
  fs::create_directories(store_.file() / "blocked");  // the file's place is taken by a folder
  EXPECT_EQ(api_.call("keyboard-live-enable", R"({"enabled":true})").status, 500);
  EXPECT_EQ(api_.call("state", "").body["keyboard_live"]["enabled"], false);
}

}  // namespace
}  // namespace velto::service
