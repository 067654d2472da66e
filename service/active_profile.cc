#include "service/active_profile.h"

#include <algorithm>
#include <cctype>

#include "live/profile_rules.h"
#include "service/settings_schema.h"

namespace velto::service {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string text(const Json& config, const char* name, const char* otherwise) {
  auto found = config.find(name);
  return found != config.end() && found->is_string() ? found->get<std::string>() : otherwise;
}

}  // namespace

bool isOwnWindow(const platform::FocusedApp& app) {
  // The desktop app's GTK application id, and the class its windows carry.
  return equalsIgnoringCase(app.appId, "com.r63.desktop.ai") || equalsIgnoringCase(app.wmClass, "Velto") ||
         equalsIgnoringCase(app.wmClass, "com.r63.desktop.ai");
}

ActiveProfile activeProfile(const Json& config, const FocusState& focus) {
  ActiveProfile active;
  active.mode = text(config, "profile_mode", "follow");
  if (active.mode == "follow" && focus.following && focus.app) {
    auto found = config.find("profile_rules");
    auto rules = found != config.end() ? profileRulesFrom(*found) : live::defaultProfileRules();
    auto choice = live::chooseProfile(rules, *focus.app);
    active.profile = choice.profile;
    active.rule = choice.rule;
    active.followed = true;
    return active;
  }
  active.profile = text(config, "pinned_profile", "office");
  return active;
}

}  // namespace velto::service
