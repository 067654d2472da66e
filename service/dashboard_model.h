#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/json.h"

#include "live/runtime.h"
#include "service/catalog.h"
#include "service/dashboard_records.h"

namespace velto::service {

// What the keyboard screen shows, from what is happening: the settings, the
// live runtime's last state, the microphone's level and what the pages
// show. Answers the status word and the program step to send, and whether
// the microphone is to be metered. No threads, no clock: the feed calls it.
//
// The screen is the profile a page shows (the last one that said so), else
// the live link's profile. Its mask holds the controls bound in it and,
// while the runtime runs that profile, the controls held down. The mode is
// S (speech) while a control of an AI-screen profile is held, else H.
class DashboardModel {
 public:
  explicit DashboardModel(const Catalog& catalog);

  void settingsChanged(const Json& config);
  void liveChanged(std::shared_ptr<const live::LiveState> state);
  const std::shared_ptr<const live::LiveState>& live() const { return live_; }
  void levelChanged(int level) { level_ = level; }
  void viewChanged(bool visible, std::string profile);

  std::string profile() const;
  StatusFields status() const;
  // The step record when it differs from the last one this answered: R with
  // each step of a running program, then X with its step count once it ended.
  std::optional<std::string> takeStep();
  // An AI-screen profile is shown by a page, or is the live link's while it
  // holds a keyboard.
  bool meterWanted() const;
  bool holdsKeyboard() const;
  std::string weatherMode() const { return weather_; }

 private:
  int programNumber(const std::string& name) const;
  bool isAiScreen(const std::string& profile) const { return catalog_.aiScreenProfiles.contains(profile); }

  const Catalog& catalog_;
  Json bindings_ = Json::object();
  Json programs_ = Json::object();
  std::string pinned_ = "office";
  std::string weather_ = "off";
  std::shared_ptr<const live::LiveState> live_;
  int level_ = 0;
  bool visible_ = false;
  std::string viewed_;
  std::optional<ProgramStep> lastStep_;
  int lastProgram_ = 0;
  std::string lastStepRecord_;
};

}  // namespace velto::service
