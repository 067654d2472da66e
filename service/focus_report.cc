/*
 * Flattens the focus state and the active profile into one JSON object with a fixed member order.
 */
#include "service/focus_report.h"

namespace velto::service {

Json focusReport(const FocusState& focus, const ActiveProfile& active) {
  // Stays null until an application has been seen, so "app" is present either way.
  Json app = nullptr;
  if (focus.app) {
    app = {{"app_id", focus.app->appId}, {"wm_class", focus.app->wmClass}, {"instance", focus.app->instance},
           {"title", focus.app->title},  {"name", focus.app->name},        {"icon", focus.app->icon}};
  }
  // The list of name-value pairs becomes an object, not an array.
  return {
      {"mode", active.mode},
      {"following", focus.following},
      {"backend", focus.backend},
      {"reason", focus.reason},
      {"app", app},
      {"profile", active.profile},
      {"followed", active.followed},
      {"rule", active.rule ? Json(*active.rule) : Json(nullptr)},
  };
}

}  // namespace velto::service
