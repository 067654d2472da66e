// The profile in force: followed from the application in front through the
// stored rules, or pinned.
#include "service/active_profile.h"

#include <gtest/gtest.h>

#include "service/settings_schema.h"

namespace velto::service {
namespace {

using json = Json;

FocusState inFront(platform::FocusedApp app) { return {.following = true, .backend = "x11", .app = app}; }

TEST(ActiveProfile, FollowsThroughTheStoredRulesOrStaysPinned) {
  json config = defaultSettings();
  config["pinned_profile"] = "design";
  json custom = config;
  custom["profile_rules"] = json::array({{{"app", "xterm"}, {"title", ""}, {"profile", "gaming"}}});
  json pinned = config;
  pinned["profile_mode"] = "pin";

  struct Case {
    const char* what;
    json config;
    FocusState focus;
    std::string profile;
    bool followed;
  } cases[] = {
      {"a default rule", config, inFront({.wmClass = "XTerm", .instance = "xterm"}), "terminal", true},
      {"the user's own rules", custom, inFront({.wmClass = "XTerm", .instance = "xterm"}), "gaming", true},
      {"nothing matched", config, inFront({.appId = "org.example.Unknown"}), "office", true},
      {"pinned", pinned, inFront({.wmClass = "XTerm"}), "design", false},
      {"no focus source", config, {.following = false, .reason = "没有图形会话"}, "design", false},
      {"nothing in front yet", config, {.following = true, .backend = "x11"}, "design", false},
  };
  for (const Case& c : cases) {
    ActiveProfile active = activeProfile(c.config, c.focus);
    EXPECT_EQ(active.profile, c.profile) << c.what;
    EXPECT_EQ(active.followed, c.followed) << c.what;
  }
  EXPECT_EQ(activeProfile(custom, inFront({.instance = "xterm"})).rule, 0u);
  EXPECT_FALSE(activeProfile(config, inFront({.appId = "org.example.Unknown"})).rule);
}

TEST(ActiveProfile, VeltosOwnWindowsAreNotAnApplicationToFollow) {
  EXPECT_TRUE(isOwnWindow({.wmClass = "Velto", .instance = "velto"}));
  EXPECT_TRUE(isOwnWindow({.appId = "com.r63.desktop.ai"}));
  EXPECT_FALSE(isOwnWindow({.wmClass = "XTerm"}));
  EXPECT_FALSE(isOwnWindow({}));
}

}  // namespace
}  // namespace velto::service
