#include "service/api.h"

#include <cstdint>

#include "service/json_document.h"
#include "service/live_report.h"
#include "service/live_snapshot.h"
#include "service/schema.h"
#include "service/token.h"

namespace velto::service {
namespace {

using schema::Field;
using schema::Rule;
using schema::Text;
using Type = Rule::Type;

constexpr std::string_view bearer = "Bearer ";

constexpr Rule noBody{.type = Type::object};
constexpr Rule boolean{.type = Type::boolean};
constexpr Field enabledFields[] = {{"enabled", &boolean, true}};
constexpr Rule enabledBody{.type = Type::object, .fields = enabledFields};

constexpr Rule profile{.type = Type::text, .most = 32, .text = Text::profile};
constexpr Rule control{.type = Type::text, .most = 32, .text = Text::control};
// Null is let through because binding() reads it as a request to remove the binding.
constexpr Rule bindingOrNull{.type = Type::text, .nullable = true, .most = 164, .text = Text::binding};
constexpr Field bindingFields[] = {{"app", &profile, true}, {"control", &control, true}, {"binding", &bindingOrNull, true}};
constexpr Rule bindingBody{.type = Type::object, .fields = bindingFields};

constexpr Field pinFields[] = {{"profile", &profile, true}};
constexpr Rule pinBody{.type = Type::object, .fields = pinFields};

constexpr Field profileModeFields[] = {{"mode", &profileModeRule, true}};
constexpr Rule profileModeBody{.type = Type::object, .fields = profileModeFields};
constexpr Field profileRulesFields[] = {{"rules", &profileRulesRule, true}};
constexpr Rule profileRulesBody{.type = Type::object, .fields = profileRulesFields};

constexpr Field programFields[] = {{"program", &programRule, true}};
constexpr Rule programBody{.type = Type::object, .fields = programFields};

constexpr Field keptFields[] = {{"name", &programNameRule, true}};
constexpr Rule keptBody{.type = Type::object, .fields = keptFields};

constexpr Field weatherFields[] = {{"mode", &weatherModeRule, true}};
constexpr Rule weatherBody{.type = Type::object, .fields = weatherFields};

constexpr Rule streamId{.type = Type::integer, .min = 1, .max = INT64_MAX};
constexpr Rule profileOrNull{.type = Type::text, .nullable = true, .most = 32, .text = Text::profile};
constexpr Field viewFields[] = {{"stream", &streamId, true}, {"visible", &boolean, true}, {"profile", &profileOrNull}};
constexpr Rule viewBody{.type = Type::object, .fields = viewFields};

ApiReply refuse(int status, std::string reason) { return {status, {{"error", std::move(reason)}}}; }

}  // namespace

struct Api::Call {
  std::string_view name;
  const Rule* body;
  ApiReply (Api::*run)(const Json& args);
};

const Api::Call Api::calls[] = {
    {"settings", &noBody, &Api::settings},
    {"state", &noBody, &Api::state},
    {"binding", &bindingBody, &Api::binding},
    {"program", &programBody, &Api::program},
    {"program-enable", &enabledBody, &Api::programEnable},
    {"program-select", &keptBody, &Api::programSelect},
    {"program-delete", &keptBody, &Api::programDelete},
    {"keyboard-live-enable", &enabledBody, &Api::keyboardLiveEnable},
    {"pin-profile", &pinBody, &Api::pinProfile},
    {"profile-mode", &profileModeBody, &Api::profileMode},
    {"profile-rules", &profileRulesBody, &Api::profileRules},
    {"live", &noBody, &Api::live},
    {"weather-mode", &weatherBody, &Api::weatherMode},
    {"reset", &noBody, &Api::reset},
    {"dashboard-view", &viewBody, &Api::dashboardView},
    {"microphone", &noBody, &Api::microphone},
};

bool allowApiRequest(const std::vector<std::string>& hosts, const std::vector<std::string>& authorizations,
                     int port, std::string_view token) {
  if (hosts.size() != 1 || hosts[0] != "127.0.0.1:" + std::to_string(port)) return false;
  // An empty token refuses every request instead of being compared with an empty credential.
  if (authorizations.size() != 1 || token.empty()) return false;
  std::string_view given = authorizations[0];
  if (!given.starts_with(bearer)) return false;
  return sameSecret(given.substr(bearer.size()), token);
}

ApiReply Api::call(std::string_view name, std::string_view body) {
  const Call* call = nullptr;
  for (const Call& known : calls)
    if (known.name == name) call = &known;
  if (!call) return refuse(404, "没有这个调用。");
  std::string error;
  // An empty body stands for an empty object, so calls without arguments need not send one.
  auto args = parseDocument(body.empty() ? "{}" : body, maxDocumentNesting, error);
  if (!args) return refuse(400, "请求" + error);
  if (auto problem = schema::check(*args, *call->body, store_.catalog(), "请求")) return refuse(400, *problem);
  // Held from the handler's copy of settings_ through the save, so two calls cannot start from the
  // same settings and lose one change. Handlers take no lock themselves.
  std::lock_guard lock(mutex_);
  return (this->*call->run)(*args);
}

ApiReply Api::settings(const Json&) {
  ApiReply reply{200, {{"config", settings_}}};
  if (!notice_.empty()) reply.body["notice"] = notice_;
  return reply;
}

ApiReply Api::state(const Json&) { return {200, {{"keyboard_live", settings_["keyboard_live"]}}}; }

ApiReply Api::binding(const Json& args) {
  auto next = settings_;
  const auto& app = args["app"].get_ref<const std::string&>();
  const auto& control = args["control"].get_ref<const std::string&>();
  auto& bindings = next["bindings"];
  if (!args["binding"].is_null()) {
    bindings[app][control] = args["binding"];
  } else if (auto profile = bindings.find(app); profile != bindings.end()) {
    profile->erase(control);
    if (profile->empty()) bindings.erase(profile);
  }
  return change(std::move(next));
}

ApiReply Api::program(const Json& args) {
  const auto& program = args["program"];
  if (auto problem = checkProgram(program, store_.catalog(), "program")) return refuse(400, *problem);
  const auto& name = program["name"].get_ref<const std::string&>();
  auto next = settings_;
  auto& programs = next["programs"];
  if (!programs.contains(name) && programs.size() >= maxPrograms)
    return refuse(409, "已保存 " + std::to_string(maxPrograms) +
                            " 个程序，不能再导入新名称的程序：请先在“已保存的程序”中删除一个；同名导入会替换原有的程序。");
  programs[name] = program;
  next["keyboard_program"] = program;
  next["keyboard_program_enabled"] = true;
  return change(std::move(next));
}

ApiReply Api::programEnable(const Json& args) {
  if (args["enabled"].get<bool>() && settings_["keyboard_program"].is_null())
    return refuse(409, "还没有导入键盘程序。");
  auto next = settings_;
  next["keyboard_program_enabled"] = args["enabled"];
  return change(std::move(next));
}

ApiReply Api::programSelect(const Json& args) {
  const auto& name = args["name"].get_ref<const std::string&>();
  const auto& programs = settings_["programs"];
  auto kept = programs.find(name);
  if (kept == programs.end()) return refuse(409, "没有保存名为 " + quote(name) + " 的程序。");
  auto next = settings_;
  next["keyboard_program"] = *kept;
  next["keyboard_program_enabled"] = true;
  return change(std::move(next));
}

// Deleting the program in use also stops it: nothing runs that the list
// no longer shows.
ApiReply Api::programDelete(const Json& args) {
  const auto& name = args["name"].get_ref<const std::string&>();
  if (!settings_["programs"].contains(name)) return refuse(409, "没有保存名为 " + quote(name) + " 的程序。");
  auto next = settings_;
  next["programs"].erase(name);
  const auto& used = next["keyboard_program"];
  if (used.is_object() && used.value("name", "") == name) {
    next["keyboard_program"] = nullptr;
    next["keyboard_program_enabled"] = false;
  }
  return change(std::move(next));
}

ApiReply Api::keyboardLiveEnable(const Json& args) {
  auto next = settings_;
  next["keyboard_live"]["enabled"] = args["enabled"];
  return change(std::move(next));
}

// Choosing a profile by hand pins it: the keyboard stops following the
// application in front until the user asks for that again.
ApiReply Api::pinProfile(const Json& args) {
  auto next = settings_;
  next["pinned_profile"] = args["profile"];
  next["profile_mode"] = "pin";
  return change(std::move(next));
}

ApiReply Api::profileMode(const Json& args) {
  auto next = settings_;
  next["profile_mode"] = args["mode"];
  return change(std::move(next));
}

ApiReply Api::profileRules(const Json& args) {
  auto next = settings_;
  next["profile_rules"] = args["rules"];
  return change(std::move(next));
}

ApiReply Api::live(const Json&) {
  if (link_) return {200, {{"live", link_->describe()}}};
  return {200, {{"live", liveReport(nullptr, *liveSettingsFrom(settings_), "实时连接未接入这个服务。")}}};
}

void Api::attach(LiveLinkView* link) {
  std::lock_guard lock(mutex_);
  link_ = link;
  if (link_) link_->settingsChanged(settings_);
}

ApiReply Api::weatherMode(const Json& args) {
  auto next = settings_;
  next["weather_mode"] = args["mode"];
  return change(std::move(next));
}

void Api::attachDashboard(DashboardView* dashboard) {
  std::lock_guard lock(mutex_);
  dashboard_ = dashboard;
  if (dashboard_) dashboard_->settingsChanged(settings_);
}

ApiReply Api::dashboardView(const Json& args) {
  if (!dashboard_) return refuse(404, "键盘屏幕的记录流未接入这个服务。");
  std::string profile;
  if (args.contains("profile") && args["profile"].is_string()) profile = args["profile"].get<std::string>();
  if (!dashboard_->view(args["stream"].get<std::uint64_t>(), args["visible"].get<bool>(), profile))
    return refuse(404, "没有这个记录流。");
  return {200, Json::object()};
}

ApiReply Api::microphone(const Json&) {
  if (!dashboard_) return refuse(404, "麦克风未接入这个服务。");
  return {200, {{"microphone", dashboard_->microphone()}}};
}

ApiReply Api::reset(const Json&) { return change(defaultSettings()); }

ApiReply Api::change(Json next) {
  std::string error;
  if (!store_.save(next, error)) return refuse(500, "设置未能保存：" + error);
  settings_ = std::move(next);
  // Still under the lock, so the link hears the changes in the order they
  // were saved.
  if (link_) link_->settingsChanged(settings_);
  if (dashboard_) dashboard_->settingsChanged(settings_);
  return {200, {{"config", settings_}}};
}

}  // namespace velto::service
