/*
 * Turns the runtime's last state and the settings asked of it into the JSON answer for the page.
 * liveReport() first fills in every field from the settings and fixed defaults, then overwrites
 * them from the state if there is one. The reason text and the help link are chosen separately,
 * each by the first condition that matches, so a report can carry a help link with an empty
 * reason. The functions keep no state of their own.
 */
#include "service/live_report.h"

#include <algorithm>

namespace velto::service {
namespace {

// False when there are no devices, so callers that negate it check for an empty list first.
bool anyDevice(const live::LiveState& state, std::string_view grab) {
  return std::any_of(state.devices.begin(), state.devices.end(),
                     [&](const live::DeviceState& device) { return device.grab == grab; });
}

// The one refusal the page explains first: what keeps the most from working.
std::string_view helpFor(const live::LiveState& state) {
  if (!state.enabled) return {};
  // Without a running runtime no key works, so a missing output comes before any device's trouble.
  // A runtime that does run on another output is only a lesser loss, checked last.
  if (!state.running && !state.outputError.empty()) return helpOutput;
  if (anyDevice(state, "denied")) return helpDenied;
  if (anyDevice(state, "busy")) return helpBusy;
  if (state.firmwareBusy) return helpFirmware;
  if (state.running && state.output != "uinput" && !state.outputError.empty()) return helpOutput;
  return {};
}

// One grabbed device is enough for an empty reason, even if another was denied; the help link
// still points to that one.
std::string reasonFor(const live::LiveState& state) {
  if (!state.enabled) return "实时连接已关闭。";
  if (!state.running) return state.outputError.empty() ? "实时连接正在启动。" : state.outputError;
  if (state.firmwareBusy) return "固件工具正在使用键盘；它结束后实时连接自动接回键盘。";
  if (state.devices.empty()) return "没有找到 Velto 键盘。连接键盘后实时连接自动接管。";
  if (!anyDevice(state, "grabbed")) return "键盘尚未接管，原因见设备状态。";
  return {};
}

// An unknown revision is sent as null, so the member is present either way.
Json deviceJson(const live::DeviceState& device) {
  return {
      {"name", device.name},
      {"node", device.devnode},
      {"firmware_revision", device.revision ? Json(*device.revision) : Json(nullptr)},
      {"via", device.via},
      {"grab", device.grab},
      {"detail", device.detail},
  };
}

}  // namespace

Json liveReport(const live::LiveState* state, const live::LiveSettings& asked,
                          std::string_view unavailable) {
  Json report = {
      {"enabled", asked.enabled},
      {"running", false},
      {"reason", std::string(unavailable)},
      {"output", ""},
      {"output_error", ""},
      {"firmware_busy", false},
      {"devices", Json::array()},
      {"profile", asked.profile},
      {"program", asked.programName},
      {"last_control", ""},
      {"presses", 0},
      {"program_step", ""},
      {"help", nullptr},
  };
  // Leaves `enabled` and `profile` as the settings ask, beside `running` false and the given
  // reason.
  if (!unavailable.empty()) return report;
  if (!state) {
    report["reason"] = asked.enabled ? "实时连接正在启动。" : "实时连接已关闭。";
    return report;
  }
  report["enabled"] = state->enabled;
  report["running"] = state->running;
  report["reason"] = reasonFor(*state);
  report["output"] = state->output;
  report["output_error"] = state->outputError;
  report["firmware_busy"] = state->firmwareBusy;
  for (const auto& device : state->devices) report["devices"].push_back(deviceJson(device));
  // The profile in the runtime's state wins over the one asked for; an empty one keeps the latter.
  if (!state->profile.empty()) report["profile"] = state->profile;
  report["last_control"] = state->lastControl;
  report["presses"] = state->presses;
  report["program_step"] = state->programStep;
  if (auto help = helpFor(*state); !help.empty()) report["help"] = std::string(help);
  return report;
}

}  // namespace velto::service
