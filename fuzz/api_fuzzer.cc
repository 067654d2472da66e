// Calls into the settings page's programming interface, one a line:
// "NAME BODY", the body being what the page posts (any bytes). One input is
// one run of the service: the calls go to one Api over a fresh settings file.
// Besides not crashing: every answer is a status the interface uses with a
// JSON object that serialises, a refusal names its error, and after every
// answered change the stored file loads back as exactly the settings the
// answer carries.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "service/api.h"
#include "service/settings_store.h"
#include "service/testing/page_catalog.h"

namespace {

using velto::fuzz::check;

void checkReply(const velto::service::ApiReply& reply) {
  const int status = reply.status;
  check(status == 200 || status == 400 || status == 404 || status == 409 || status == 500);
  check(reply.body.is_object());
  reply.body.dump();
  if (status != 200) check(reply.body.contains("error") && reply.body["error"].is_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = velto::fuzz::scratchFolder("service") / "settings.json";
  ::unlink(file.c_str());
  const velto::service::SettingsStore store(file, velto::service::pageCatalog());
  velto::service::Api api(store, velto::service::defaultSettings());

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::string_view line = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), line.size() + 1));
    const std::size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view body = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

    const velto::service::ApiReply reply = api.call(name, body);
    checkReply(reply);
    if (reply.status == 200 && reply.body.contains("config") && std::filesystem::exists(file)) {
      std::string error;
      const auto stored = store.load(error);
      check(stored.has_value());
      if (name != "settings" && name != "state") check(*stored == reply.body["config"]);
    }
  }
  return 0;
}
