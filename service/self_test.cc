#include "service/self_test.h"

#include <unistd.h>

#include <system_error>

#include "service/catalog.h"
#include "service/static_files.h"

namespace velto::service {
namespace {

// The nearest folder that exists on the way up to the settings file: saving
// creates the rest, so that is where write access is needed.
std::filesystem::path existingAncestor(std::filesystem::path folder) {
  std::error_code ec;
  while (!folder.empty() && !std::filesystem::exists(folder, ec) && folder != folder.root_path())
    folder = folder.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::string checkService(const std::filesystem::path& pageRoot, const Environment& env) {
  if (pageRoot.empty()) return "not running from the Velto bundle";
  for (const char* name : pageFiles) {
    if (!resolveResource(pageRoot, std::string("/") + name))
      return "page file " + (pageRoot / name).string() + " is missing";
  }
  std::string error;
  auto catalog = loadCatalog(pageRoot, error);
  if (!catalog) return error;
  auto path = settingsPath(env);
  if (!path) return "no settings folder: neither XDG_CONFIG_HOME nor HOME is set";
  if (!SettingsStore(*path, *catalog).load(error)) return error;
  auto folder = existingAncestor(path->parent_path());
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "cannot save settings in " + folder.string();
  return {};
}

}  // namespace velto::service
