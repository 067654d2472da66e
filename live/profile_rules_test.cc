// The profile the application in front chooses, through the default rules
// the way each desktop names its applications.
#include "live/profile_rules.h"

#include <gtest/gtest.h>

namespace velto::live {
namespace {

using platform::FocusedApp;

// Each row fills in only what one desktop reports and leaves the other fields empty, so a default
// rule has to match on whichever name is there. The title rows also pin the order of the rules:
// firefox-esr gives chatgpt when the title says so, so those rules must stand ahead of a browser
// rule that matches the same application.
TEST(ProfileRules, DefaultsChooseByTheNamesEachDesktopGives) {
  struct Case {
    FocusedApp app;
    std::string profile;
  } cases[] = {
      {{.appId = "org.gnome.Terminal"}, "terminal"}, // GNOME, Wayland
      {{.wmClass = "Gnome-terminal", .instance = "gnome-terminal-server"},
       "terminal"},                               // X11
      {{.appId = "org.kde.konsole"}, "terminal"}, // KWin
      {{.wmClass = "XTerm", .instance = "xterm"}, "terminal"},
      {{.appId = "firefox-esr", .title = "ChatGPT — Mozilla Firefox"},
       "chatgpt"},
      {{.appId = "firefox-esr", .title = "chatgpt - share"},
       "chatgpt"}, // any case
      {{.wmClass = "Chromium", .title = "Jitsi Meet"}, "meeting"},
      {{.appId = "firefox", .title = "Debian — News"}, "browser"},
      {{.appId = "org.gnome.Epiphany"}, "browser"},
      {{.wmClass = "jetbrains-idea"}, "coding"},
      {{.wmClass = "Code"}, "coding"},
      {{.wmClass = "libreoffice-writer"}, "writing"},
      {{.wmClass = "libreoffice-calc"}, "office"},
      {{.wmClass = "Gimp-2.10"}, "design"},
      {{.appId = "org.gnome.Totem"}, "media"},
      {{.wmClass = "steam_app_570"}, "gaming"},
      {{.appId = "org.example.Unknown"}, "office"}, // nothing matched
      {{}, "office"},                               // nothing in front
  };
  for (const Case &c : cases) {
    // Only the profile is compared, so an office row passes whether a rule chose it or nothing
    // matched.
    EXPECT_EQ(chooseProfile(defaultProfileRules(), c.app).profile, c.profile)
        << c.app.appId << "/" << c.app.wmClass << "/" << c.app.title;
  }
}

TEST(ProfileRules, TheFirstMatchWinsAndSaysWhichRule) {
  // Both patterns match firefox-esr, so only the title and the order decide: "docs" is in "Google
  // Docs" once case is ignored, while "News" falls to the second rule.
  std::vector<ProfileRule> rules{{"firefox*", "docs", "writing"},
                                 {"firefox*", "", "browser"}};
  ProfileChoice docs =
      chooseProfile(rules, {.appId = "firefox-esr", .title = "Google Docs"});
  EXPECT_EQ(docs.profile, "writing");
  EXPECT_EQ(docs.rule, 0u);
  ProfileChoice other =
      chooseProfile(rules, {.appId = "firefox-esr", .title = "News"});
  EXPECT_EQ(other.profile, "browser");
  EXPECT_EQ(other.rule, 1u);
  // No rule matched, so the index is empty, which is not the same as index 0.
  EXPECT_FALSE(chooseProfile(rules, {.appId = "gimp"}).rule);
}

// An empty pattern matches empty text only, and a star may stand for nothing. Text after the last
// star must reach the end, so a*b*c fails on aXXbYY, which has no c to finish on.
TEST(ProfileRules, GlobsMatchTheWholeName) {
  struct Case {
    const char *pattern;
    const char *text;
    bool matches;
  } cases[] = {
      {"code", "Code", true},
      {"code", "codium", false},
      {"jetbrains-*", "jetbrains-pycharm", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"steam_app_?", "steam_app_7", true},
      {"steam_app_?", "steam_app_70", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*.desktop", "org.gnome.Totem.desktop", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(globMatches(c.pattern, c.text), c.matches)
        << c.pattern << " ~ " << c.text;
  // Many stars against a long near-miss stays cheap (no backtracking blow-up).
  EXPECT_FALSE(globMatches("*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

} // namespace
} // namespace velto::live
