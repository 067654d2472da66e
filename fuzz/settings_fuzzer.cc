// Any bytes as the stored settings file, loaded as the service loads it at
// start-up, served to the page, and stored again.
// Besides not crashing: a file is either refused with a reason or gives an
// object that holds every default key; what was loaded serialises for the
// page, and storing it gives a file that loads back as the same settings.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support.h"
#include "service/api.h"
#include "service/settings_store.h"
#include "service/testing/page_catalog.h"

namespace {

using velto::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folder = velto::fuzz::scratchFolder("settings");
  const std::filesystem::path file = folder / "settings.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const velto::service::SettingsStore store(file, velto::service::pageCatalog());
  std::string error;
  const auto settings = store.load(error);
  if (!settings) {
    check(!error.empty());
    return 0;
  }
  check(settings->is_object());
  static const velto::service::Json defaults = velto::service::defaultSettings();
  for (const auto& [key, value] : defaults.items()) check(settings->contains(key));

  velto::service::Api api(store, *settings);
  const velto::service::ApiReply reply = api.call("settings", "");
  check(reply.status == 200 && reply.body["config"] == *settings);
  reply.body.dump();

  const velto::service::SettingsStore copy(folder / "copy.json", velto::service::pageCatalog());
  check(copy.save(*settings, error));
  const auto again = copy.load(error);
  check(again && *again == *settings);
  return 0;
}
