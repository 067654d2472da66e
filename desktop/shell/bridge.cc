#include <cmath>

#include "desktop/shell/autostart.h"
#include "desktop/shell/r63_shell.h"
#include "desktop/shell/web_policy.h"

namespace velto::shell {
namespace {

// Sessions travel as page numbers, so only integers a page can hold exactly
// count: 0 to 2^53 - 1.
constexpr std::int64_t largestSession = (std::int64_t{1} << 53) - 1;

std::optional<std::int64_t> sessionOf(const nlohmann::json& body) {
  auto found = body.find("session");
  if (found == body.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(largestSession)) return static_cast<std::int64_t>(value);
    return std::nullopt;
  }
  if (found->is_number_integer()) {
    auto value = found->get<std::int64_t>();
    if (value >= 0 && value <= largestSession) return value;
    return std::nullopt;
  }
  if (found->is_number_float()) {
    double value = found->get<double>();
    if (std::isfinite(value) && value >= 0 && value <= static_cast<double>(largestSession) &&
        std::floor(value) == value)
      return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// Whether a keyboard with a Globe key is there that this user may not read.
bool inputMonitoringDenied(platform::InputDevices& keyboards) {
  capture::PhysicalGlobeInput probe(keyboards, [](bool) {});
  probe.start();
  return probe.needsPermission();
}

bool isTrue(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  return found != body.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

void R63Shell::didReceiveScriptMessage(const platform::ScriptMessage& message) {
  if (message.handler != "recordShortcut" || !message.mainFrame) return;
  if (!acceptMessageFrom(message.mainFrameUrl, entry)) return;
  if (!message.body.is_object()) return;
  auto session = sessionOf(message.body);
  if (!session) return;

  if (isTrue(message.body, "requestGlobePermission")) {
    requestGlobePermission(*session);
  } else if (isTrue(message.body, "requestPermission")) {
    requestAccessibility(*session);
  } else if (auto login = message.body.find("startAtLogin");
             login != message.body.end() && (login->is_boolean() || login->is_null())) {
    // null asks only; the answer is what the session will do either way.
    if (login->is_boolean() && login->get<bool>() != autostartEnabled(process_.environment)) toggleStartAtLogin();
    callPage("window.veltoStartAtLogin?.(enabled)", {{"enabled", autostartEnabled(process_.environment)}});
  } else if (auto active = message.body.find("active"); active != message.body.end() && active->is_boolean()) {
    captureCommand(*session, active->get<bool>());
  }
}

void R63Shell::requestGlobePermission(std::int64_t session) {
  if (captureSession != session || !editorHasFocus() || !globeNeedsPermission) return;
  // The desktop never asks the user about reading a keyboard: access is
  // there (the Globe keyboards' nodes open) or it is refused, and then only
  // the user can grant it, as the help page explains.
  if (inputMonitoringDenied(keyboards_)) {
    openHelp("input-monitoring");
    return;
  }
  pauseRecording();
  startRecordingIfFocused();
}

void R63Shell::requestAccessibility(std::int64_t session) {
  if (captureSession != session || !editorHasFocus() || earlyTap) return;
  if (app_.keyCapture().isTrusted()) {
    pauseRecording();
    startRecordingIfFocused();
  } else {
    openHelp("accessibility");
  }
}

void R63Shell::captureCommand(std::int64_t session, bool active) {
  if (session <= lastCaptureCommand) return;
  lastCaptureCommand = session;
  pauseRecording();
  captureSession.reset();
  submittedSession.reset();
  if (active) {
    captureSession = session;
    startRecordingIfFocused();
  }
}

void R63Shell::openHelp(const std::string& section) {
  app_.openUrl(fileUrl(process_.root / "Contents" / "Resources" / "help" / "permissions.html") + "#" + section);
}

}  // namespace velto::shell
