/*
 * Keeps the settings document in one file and applies the settings checks both on reading and on
 * writing. load reports a file that fails and leaves it alone; open builds on load but renames
 * such a file out of the way and goes on with the defaults. save checks before it touches the
 * disk, so a refused document leaves the stored file as it was.
 */
#include "service/settings_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/base_dirs.h"
#include "platform/replace_file.h"
#include "platform/unique_fd.h"
#include "service/json_document.h"

namespace velto::service {
namespace {

// Names tried for a refused file before giving up.
constexpr int maxAsideNames = 100;

std::string describeErrno(const std::string& what) { return what + "：" + std::strerror(errno); }

std::filesystem::path folderOf(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

bool syncFolder(const std::filesystem::path& folder) {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

}  // namespace

std::optional<std::filesystem::path> settingsPath(const Environment& env) {
  // Names the settings file itself, not a folder, and goes before the usual location; an empty
  // value counts as unset.
  if (const char* test = env("R63_TEST_CONFIG"); test && *test) return std::filesystem::path(test);
  auto base = platform::configHome(env);
  if (!base) return std::nullopt;
  return *base / "Velto" / "settings.json";
}

std::optional<nlohmann::json> SettingsStore::load(std::string& error) const {
  std::error_code ec;
  // Only a file that is not there yields the defaults; a path whose status cannot be read for
  // another reason goes on to the read below.
  if (std::filesystem::status(file_, ec).type() == std::filesystem::file_type::not_found) return defaultSettings();
  auto text = readSmallFile(file_, maxSettingsBytes, error);
  if (!text) return std::nullopt;
  auto settings = parseSettings(*text, catalog_, error);
  if (!settings) error = file_.string() + "：" + error;
  return settings;
}

std::optional<SettingsStore::Opened> SettingsStore::open(std::string& error) const {
  std::string refused;
  if (auto settings = load(refused)) return Opened{std::move(*settings), {}};
  auto aside = setAside(error);
  // Without the rename a later save would replace the refused file, so opening fails instead.
  if (!aside) return std::nullopt;
  return Opened{defaultSettings(), "设置文件未通过检查，已改名为 “" + aside->filename().string() +
                                       "” 保留，现在使用默认设置。原因：" + refused};
}

std::optional<std::filesystem::path> SettingsStore::setAside(std::string& error) const {
  for (int i = 1; i <= maxAsideNames; ++i) {
    auto aside = file_;
    aside += i == 1 ? ".invalid" : ".invalid-" + std::to_string(i);
    // RENAME_NOREPLACE makes the test for a free name and the rename one step. A taken name gives
    // EEXIST and the next is tried: for settings.json, settings.json.invalid, then
    // settings.json.invalid-2, up to -100.
    if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      syncFolder(folderOf(file_));
      return aside;
    }
    if (errno != EEXIST) break;
  }
  error = describeErrno("无法把未通过检查的 " + file_.string() + " 改名保留");
  return std::nullopt;
}

bool SettingsStore::save(const nlohmann::json& settings, std::string& error) const {
  if (auto problem = checkSettings(settings, catalog_, "设置")) {
    error = *problem;
    return false;
  }
  std::string text = toJsonText(settings) + "\n";
  if (text.size() > maxSettingsBytes) {
    error = "设置写成文件将超过 " + std::to_string(maxSettingsBytes / (1024 * 1024)) + " MB，未保存。";
    return false;
  }
  auto folder = folderOf(file_);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories also returns false when the folder already exists, so only ec tells a
  // failure.
  if (ec) {
    error = "无法创建 " + folder.string() + "：" + ec.message();
    return false;
  }
  std::string why;
  if (!platform::replaceFile(file_, text, 0600, why)) {
    error = "设置未能写到磁盘：" + why;
    return false;
  }
  return true;
}

}  // namespace velto::service
