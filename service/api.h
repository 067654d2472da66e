#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/settings_store.h"

namespace velto::service {

// An API request is answered only when it carries exactly one Host header
// naming this server as the page reached it ("127.0.0.1:PORT"; a page of
// another name that resolves here is refused, which defeats DNS rebinding)
// and exactly one "Authorization: Bearer TOKEN" header with this run's token.
bool allowApiRequest(const std::vector<std::string>& hosts, const std::vector<std::string>& authorizations,
                     int port, std::string_view token);

struct ApiReply {
  int status = 200;
  nlohmann::json body;
};

// The settings page's programming interface: POST /api/NAME with a JSON body,
// answered with JSON. Every change is saved before it is answered and kept
// in memory only once it is on disk, so a failed save changes nothing.
class Api {
 public:
  // `settings` is what the store loaded at start-up.
  Api(const SettingsStore& store, nlohmann::json settings) : store_(store), settings_(std::move(settings)) {}

  ApiReply call(std::string_view name, std::string_view body);

 private:
  ApiReply change(nlohmann::json next);

  const SettingsStore& store_;
  std::mutex mutex_;
  nlohmann::json settings_;
};

}  // namespace velto::service
