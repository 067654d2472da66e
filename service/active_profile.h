#pragma once

#include <optional>
#include <string>

#include "service/json.h"

#include "platform/focus_source.h"

namespace velto::service {

// What the service knows of the application in front.
struct FocusState {
  bool following = false;  // a focus source of this session runs
  std::string backend{};   // "x11", "wlroots", "gnome", "kde"; "" when none
  std::string reason{};    // why the focus is not followed, for the page
  // The last application in front other than Velto itself: while the
  // settings window has the focus, the profile stays the one of the
  // application the user came from (and that is the one a new rule is made
  // for).
  std::optional<platform::FocusedApp> app{};
};

struct ActiveProfile {
  std::string profile;              // the profile the keyboard applies
  std::string mode;                 // "follow" or "pin", as the settings say
  bool followed = false;            // chosen from the application in front
  std::optional<std::size_t> rule;  // the rule that chose it; none when nothing matched or pinned
};

// The profile in force for a configuration the schema accepted: in follow
// mode, while the focus is followed and some application has been in front,
// the first matching rule's (nothing matched: "office"); otherwise the
// pinned one.
ActiveProfile activeProfile(const Json& config, const FocusState& focus);

// Whether a focused window is one of Velto's own (its settings window, its
// dialogs).
bool isOwnWindow(const platform::FocusedApp& app);

}  // namespace velto::service
