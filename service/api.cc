#include "service/api.h"

#include <algorithm>

#include "service/token.h"

namespace velto::service {
namespace {

constexpr std::string_view bearer = "Bearer ";

ApiReply refuse(int status, std::string reason) { return {status, {{"error", std::move(reason)}}}; }

// Profile and control names become JSON keys and page ids; keep them short
// plain identifiers.
bool isName(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool isBinding(const nlohmann::json& value) {
  return value.is_null() || (value.is_string() && !value.get_ref<const std::string&>().empty() &&
                             value.get_ref<const std::string&>().size() <= 128);
}

// A keyboard program as the page imports it from a JSON file.
bool isProgram(const nlohmann::json& value) {
  return value.is_object() && value.value("kind", "") == "keyboard" && value.contains("name") &&
         value["name"].is_string() && !value["name"].get_ref<const std::string&>().empty() &&
         (!value.contains("events") || value["events"].is_object());
}

}  // namespace

bool allowApiRequest(const std::vector<std::string>& hosts, const std::vector<std::string>& authorizations,
                     int port, std::string_view token) {
  if (hosts.size() != 1 || hosts[0] != "127.0.0.1:" + std::to_string(port)) return false;
  if (authorizations.size() != 1 || token.empty()) return false;
  std::string_view given = authorizations[0];
  if (!given.starts_with(bearer)) return false;
  return sameSecret(given.substr(bearer.size()), token);
}

ApiReply Api::call(std::string_view name, std::string_view body) {
  nlohmann::json args = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return refuse(400, "the body must be a JSON object");

  std::lock_guard lock(mutex_);
  if (name == "settings") return {200, {{"config", settings_}}};
  if (name == "state") return {200, {{"keyboard_live", settings_["keyboard_live"]}}};

  auto next = settings_;
  if (name == "binding") {
    if (!isName(args["app"]) || !isName(args["control"]) || !args.contains("binding") ||
        !isBinding(args["binding"]))
      return refuse(400, "binding needs app, control and binding");
    auto& profile = next["bindings"][args["app"].get<std::string>()];
    if (args["binding"].is_null()) {
      if (profile.is_object()) profile.erase(args["control"].get<std::string>());
      if (profile.empty()) next["bindings"].erase(args["app"].get<std::string>());
    } else {
      profile[args["control"].get<std::string>()] = args["binding"];
    }
  } else if (name == "program") {
    if (!isProgram(args["program"])) return refuse(400, "not a keyboard program");
    next["keyboard_program"] = args["program"];
    next["keyboard_program_enabled"] = true;
  } else if (name == "program-enable") {
    if (!args["enabled"].is_boolean()) return refuse(400, "enabled must be true or false");
    if (args["enabled"].get<bool>() && next["keyboard_program"].is_null())
      return refuse(409, "no keyboard program is imported");
    next["keyboard_program_enabled"] = args["enabled"];
  } else if (name == "keyboard-live-enable") {
    if (!args["enabled"].is_boolean()) return refuse(400, "enabled must be true or false");
    next["keyboard_live"]["enabled"] = args["enabled"];
  } else if (name == "reset") {
    next = defaultSettings();
  } else {
    return refuse(404, "no such call");
  }
  return change(std::move(next));
}

ApiReply Api::change(nlohmann::json next) {
  std::string error;
  if (!store_.save(next, error)) return refuse(500, "the settings could not be saved");
  settings_ = std::move(next);
  return {200, {{"config", settings_}}};
}

}  // namespace velto::service
