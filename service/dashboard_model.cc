#include "service/dashboard_model.h"

#include <algorithm>

namespace velto::service {

DashboardModel::DashboardModel(const Catalog& catalog) : catalog_(catalog) {}

void DashboardModel::settingsChanged(const Json& config) {
  if (!config.is_object()) return;
  auto text = [&](const char* name, std::string fallback) {
    auto found = config.find(name);
    return found != config.end() && found->is_string() ? found->get<std::string>() : fallback;
  };
  auto object = [&](const char* name) {
    auto found = config.find(name);
    return found != config.end() && found->is_object() ? *found : Json::object();
  };
  pinned_ = text("pinned_profile", "office");
  weather_ = text("weather_mode", "off");
  bindings_ = object("bindings");
  programs_ = object("programs");
}

void DashboardModel::liveChanged(std::shared_ptr<const live::LiveState> state) { live_ = std::move(state); }

void DashboardModel::viewChanged(bool visible, std::string profile) {
  visible_ = visible && catalog_.hasProfile(profile);
  viewed_ = visible_ ? std::move(profile) : std::string();
}

std::string DashboardModel::profile() const { return visible_ ? viewed_ : pinned_; }

bool DashboardModel::holdsKeyboard() const {
  if (!live_ || !live_->running) return false;
  return std::any_of(live_->devices.begin(), live_->devices.end(),
                     [](const live::DeviceState& device) { return device.grab == "grabbed"; });
}

StatusFields DashboardModel::status() const {
  StatusFields status;
  const std::string shown = profile();
  auto bound = bindings_.find(shown);
  const bool runsShown = live_ && live_->running && live_->profile == shown;
  bool held = false;
  for (std::size_t bit = 0; bit < catalog_.controlOrder.size() && bit < 16; ++bit) {
    const std::string& control = catalog_.controlOrder[bit];
    bool on = bound != bindings_.end() && bound->is_object() && bound->contains(control);
    if (runsShown && std::binary_search(live_->heldControls.begin(), live_->heldControls.end(), control)) {
      on = true;
      held = true;
    }
    if (on) status.controls |= static_cast<std::uint16_t>(1u << bit);
  }
  status.level = meterWanted() ? level_ : 0;
  status.mode = held && isAiScreen(shown) ? 'S' : 'H';
  status.linked = holdsKeyboard();
  return status;
}

bool DashboardModel::meterWanted() const {
  if (visible_ && isAiScreen(viewed_)) return true;
  return holdsKeyboard() && isAiScreen(live_->profile);
}

int DashboardModel::programNumber(const std::string& name) const {
  int number = 1;
  for (const auto& [stored, program] : programs_.items()) {
    if (stored == name) return number;
    ++number;
  }
  return 1;
}

std::optional<std::string> DashboardModel::takeStep() {
  auto step = live_ ? parseProgramStep(live_->programStep) : std::nullopt;
  std::string record;
  if (step) {
    lastProgram_ = programNumber(step->name);
    record = stepRecord(lastProgram_, step->step, true);
    lastStep_ = step;
  } else if (lastStep_) {
    // The runner publishes no state for its last step, which ends it: the
    // end names the step count, the step a finished program reached.
    record = stepRecord(lastProgram_, lastStep_->total, false);
  }
  if (record.empty() || record == lastStepRecord_) return std::nullopt;
  lastStepRecord_ = record;
  return record;
}

}  // namespace velto::service
