/*
 * Picks a profile for the focused application from an ordered rule list. chooseProfile collects
 * the application's names, then returns the first rule whose title text, if it has one, occurs in
 * the window title and whose pattern matches one of those names. When no rule fits, the fallback
 * profile is returned without a rule index. Comparisons ignore letter case through lower.
 */
#include "live/profile_rules.h"

#include <algorithm>
#include <cctype>

namespace velto::live {
namespace {

// std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F can be
// negative, hence the unsigned cast.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return lower(a) == lower(b); }) !=
         text.end();
}

// The names an application goes by: toolkits and desktops put its id in
// different fields, and a reverse-DNS id ("org.gnome.Terminal") is also
// known by its last part.
std::vector<std::string_view> namesOf(const platform::FocusedApp &app) {
  // The views point into app's strings and must not outlive them.
  std::vector<std::string_view> names;
  for (std::string_view name :
       {std::string_view(app.appId), std::string_view(app.wmClass),
        std::string_view(app.instance)}) {
    if (name.empty())
      continue;
    names.push_back(name);
    // A name ending in a dot has no last part to add.
    if (auto dot = name.rfind('.');
        dot != std::string_view::npos && dot + 1 < name.size())
      names.push_back(name.substr(dot + 1));
  }
  return names;
}

} // namespace

bool globMatches(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice and
  // never exponential, whatever the pattern holds.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries behind it. For "a*bc" on "abbc",
      // the c fails against the second b, resume goes from 1 to 2, and "bc" then matches the rest.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // Stars left over match nothing: "gimp*" on "gimp" stops at p = 4, and skipping the star reaches
  // the end.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

ProfileChoice chooseProfile(const std::vector<ProfileRule> &rules,
                            const platform::FocusedApp &app) {
  if (!app.empty()) {
    const auto names = namesOf(app);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ProfileRule &rule = rules[i];
      if (!rule.title.empty() && !containsIgnoringCase(app.title, rule.title))
        continue;
      if (std::any_of(names.begin(), names.end(), [&](std::string_view n) {
            return globMatches(rule.app, n);
          }))
        return {rule.profile, i};
    }
  }
  return {std::string(kFallbackProfile), std::nullopt};
}

const std::vector<ProfileRule> &defaultProfileRules() {
  // Browser windows that are a service come before the browsers themselves.
  static const std::vector<ProfileRule> rules = [] {
    std::vector<ProfileRule> all;
    auto add = [&](std::string profile,
                   std::initializer_list<const char *> apps,
                   std::string title = {}) {
      for (const char *app : apps)
        all.push_back({app, title, profile});
    };
    const auto browsers = {"firefox", "firefox-esr", "chromium",
                           "google-chrome", "epiphany"};
    add("chatgpt", browsers, "ChatGPT");
    add("meeting", browsers, "Meet");
    add("meeting", browsers, "Jitsi");
    add("meeting", {"zoom", "teams", "teams-for-linux"});
    add("browser", browsers);
    // The full id is listed since its last part, "Terminal", does not fit "gnome-terminal*".
    add("terminal",
        {"gnome-terminal*", "org.gnome.Terminal", "konsole", "xterm", "kitty",
         "alacritty", "foot", "footclient", "tilix"});
    add("coding", {"code", "codium", "vscodium", "jetbrains-*", "gnome-builder",
                   "builder", "emacs"});
    // Must precede "office", whose "libreoffice*" also matches "libreoffice-writer".
    add("writing", {"libreoffice-writer", "abiword"});
    add("office", {"libreoffice*", "soffice"});
    add("design", {"gimp*", "inkscape", "krita", "blender"});
    add("media", {"vlc", "mpv", "totem", "rhythmbox*", "spotify"});
    // Without a star, "steam" matches that name alone, so names that start with "steam_app_" need
    // their own pattern.
    add("gaming", {"steam", "steam_app_*"});
    return all;
  }();
  return rules;
}

} // namespace velto::live
