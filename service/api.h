#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/json.h"

#include "service/settings_store.h"

namespace velto::service {

// An API request is answered only when it carries exactly one Host header
// naming this server as the page reached it ("127.0.0.1:PORT"; a page of
// another name that resolves here is refused, which defeats DNS rebinding)
// and exactly one "Authorization: Bearer TOKEN" header with this run's token.
bool allowApiRequest(const std::vector<std::string>& hosts, const std::vector<std::string>& authorizations,
                     int port, std::string_view token);

// The live link as the API sees it: told of every settings change, asked
// for the `live` answer. Both calls come from the API's callers' threads and
// must not wait on the keyboard.
class LiveLinkView {
 public:
  virtual ~LiveLinkView() = default;
  // The whole configuration, once it is on disk (and once when attached).
  virtual void settingsChanged(const Json& config) = 0;
  // The object the `live` call answers under "live".
  virtual Json describe() const = 0;
};

// The keyboard screen's feed as the API sees it: told of every settings
// change, told what a page shows on its record stream, asked for the
// microphone's state. None of the calls waits on the feed.
class DashboardView {
 public:
  virtual ~DashboardView() = default;
  virtual void settingsChanged(const Json& config) = 0;
  // False when there is no such stream.
  virtual bool view(std::uint64_t stream, bool visible, const std::string& profile) = 0;
  // The `microphone` call's answer.
  virtual Json microphone() = 0;
};

struct ApiReply {
  int status = 200;
  Json body;
};

// The settings page's programming interface (docs/settings-api.md): a call
// by name with a JSON body, answered with JSON. Every body is checked
// against its call's schema before anything happens; every change is saved
// before it is answered and kept in memory only once it is on disk, so a
// refused call or a failed save changes nothing. Safe to call from any
// thread; needs no server.
class Api {
 public:
  // `settings` is what the store opened at start-up; `notice`, when not
  // empty, is shown with the settings (see SettingsStore::open).
  Api(const SettingsStore& store, Json settings, std::string notice = {})
      : store_(store), settings_(std::move(settings)), notice_(std::move(notice)) {}

  ApiReply call(std::string_view name, std::string_view body);

  // From now on `link` hears of every change, in the order they are saved,
  // starting with the settings as they are; it must outlive the Api or be
  // detached (nullptr) first.
  void attach(LiveLinkView* link);
  // The same for the keyboard screen's feed.
  void attachDashboard(DashboardView* dashboard);

 private:
  struct Call;
  static const Call calls[];

  ApiReply settings(const Json& args);
  ApiReply state(const Json& args);
  ApiReply binding(const Json& args);
  ApiReply program(const Json& args);
  ApiReply programEnable(const Json& args);
  ApiReply programSelect(const Json& args);
  ApiReply programDelete(const Json& args);
  ApiReply keyboardLiveEnable(const Json& args);
  ApiReply pinProfile(const Json& args);
  ApiReply profileMode(const Json& args);
  ApiReply profileRules(const Json& args);
  ApiReply live(const Json& args);
  ApiReply weatherMode(const Json& args);
  ApiReply dashboardView(const Json& args);
  ApiReply microphone(const Json& args);
  ApiReply reset(const Json& args);
  ApiReply change(Json next);

  const SettingsStore& store_;
  std::mutex mutex_;
  Json settings_;
  std::string notice_;
  LiveLinkView* link_ = nullptr;
  DashboardView* dashboard_ = nullptr;
};

}  // namespace velto::service
