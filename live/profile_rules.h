#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/focus_source.h"

// Which profile the application in front chooses: an ordered list of rules,
// the first that matches wins, and nothing matched means the office profile.
namespace velto::live {

struct ProfileRule {
  // Matched against the application id, the WM class and its instance
  // (and the last part of a reverse-DNS id), without regard to case: the
  // whole text, with `*` for any run of characters and `?` for one.
  std::string app;
  // When not empty: the window title must contain it, without regard to case.
  std::string title;
  std::string profile;

  bool operator==(const ProfileRule &) const = default;
};

inline constexpr std::string_view kFallbackProfile = "office";

struct ProfileChoice {
  std::string profile;
  std::optional<std::size_t>
      rule; // the index of the rule that chose it; none: nothing matched
};

ProfileChoice chooseProfile(const std::vector<ProfileRule> &rules,
                            const platform::FocusedApp &app);

// Whether `pattern` (with `*` and `?`) matches the whole of `text`, ASCII
// letters compared without regard to case.
bool globMatches(std::string_view pattern, std::string_view text);

// The rules a new user starts with, and after a reset: the common Debian
// applications of each profile.
const std::vector<ProfileRule> &defaultProfileRules();

} // namespace velto::live
