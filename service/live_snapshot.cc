/*
 * Reads a JSON configuration into a fresh settings object that is handed out as const. The shorter
 * overload only finds the pinned profile and passes it to the other, which does the reading.
 * Members that are absent or of an unexpected type are skipped, leaving the defaults. Strings are
 * copied out, so later edits of the configuration do not reach a snapshot already made.
 */
#include "service/live_snapshot.h"

#include <string_view>

namespace velto::service {
namespace {

constexpr std::string_view keyPrefix = "key:";

// Null when `object` is not an object or lacks the member, so lookups can be chained without
// throwing. The pointer leads into the configuration and is good only while that stays unchanged.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Only a JSON true counts: null, a missing member, 1 or "true" all give false.
bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Keeps the order of the steps. A step with several members counts as the first that fits of key,
// text and delay; one that fits none is dropped and the rest still run.
std::vector<live::Action> actionsOf(const Json& list) {
  std::vector<live::Action> actions;
  if (!list.is_array()) return actions;
  for (const auto& step : list) {
    live::Action action;
    if (auto* key = member(step, "key"); key && key->is_string()) {
      action.kind = live::Action::Kind::key;
      action.chord = key->get<std::string>();
    } else if (auto* text = member(step, "text"); text && text->is_string()) {
      action.kind = live::Action::Kind::text;
      action.text = text->get<std::string>();
    } else if (auto* delay = member(step, "delay_ms"); delay && delay->is_number_integer()) {
      action.kind = live::Action::Kind::delay;
      action.delayMs = delay->get<int>();
    } else {
      continue;
    }
    actions.push_back(std::move(action));
  }
  return actions;
}

}  // namespace

std::shared_ptr<const live::LiveSettings> liveSettingsFrom(const Json& config) {
  std::string profile = "office";
  if (auto* pinned = member(config, "pinned_profile"); pinned && pinned->is_string())
    profile = pinned->get<std::string>();
  return liveSettingsFrom(config, profile);
}

std::shared_ptr<const live::LiveSettings> liveSettingsFrom(const Json& config, const std::string& profile) {
  auto settings = std::make_shared<live::LiveSettings>();
  if (auto* link = member(config, "keyboard_live")) settings->enabled = isTrue(member(*link, "enabled"));
  settings->profile = profile;

  if (auto* all = member(config, "bindings")) {
    if (auto* bindings = member(*all, settings->profile.c_str()); bindings && bindings->is_object()) {
      for (const auto& [control, binding] : bindings->items()) {
        if (!binding.is_string()) continue;
        std::string_view text = binding.get_ref<const std::string&>();
        // "key:Ctrl+K" is stored as "Ctrl+K". A binding without the prefix is left out, so its
        // control has no entry.
        if (text.starts_with(keyPrefix)) settings->bindings.emplace(control, std::string(text.substr(keyPrefix.size())));
      }
    }
  }

  auto* program = member(config, "keyboard_program");
  // A program that is present but not enabled leaves both its name and its actions empty.
  if (program && program->is_object() && isTrue(member(config, "keyboard_program_enabled"))) {
    if (auto* name = member(*program, "name"); name && name->is_string()) settings->programName = name->get<std::string>();
    if (auto* events = member(*program, "events"); events && events->is_object()) {
      for (const auto& [control, list] : events->items()) {
        auto actions = actionsOf(list);
        // A control whose list gives no usable step gets no entry, rather than an empty one.
        if (!actions.empty()) settings->program.emplace(control, std::move(actions));
      }
    }
  }
  return settings;
}

}  // namespace velto::service
