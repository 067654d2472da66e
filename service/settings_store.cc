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

std::optional<StoredSettings> SettingsStore::read(std::string& error) const {
  std::error_code ec;
  if (std::filesystem::status(file_, ec).type() == std::filesystem::file_type::not_found)
    return StoredSettings{defaultSettings()};
  auto text = readSmallFile(file_, maxSettingsBytes, error);
  if (!text) return std::nullopt;
  auto stored = parseSettings(*text, catalog_, error);
  if (!stored) error = file_.string() + "：" + error;
  return stored;
}

std::optional<Json> SettingsStore::load(std::string& error) const {
  auto stored = read(error);
  if (!stored) return std::nullopt;
  return std::move(stored->settings);
}

SettingsStore::Opened SettingsStore::open() {
  platform::removeLeftovers(file_);
  std::string refused;
  if (auto stored = read(refused)) {
    unknown_ = std::move(stored->unknown);
    return Opened{std::move(stored->settings), {}};
  }
  std::string why;
  if (auto aside = setAside(why))
    return Opened{defaultSettings(), "设置文件未通过检查，已改名为 “" + aside->filename().string() +
                                         "” 保留，现在使用默认设置。原因：" + refused};
  asideDue_ = true;
  return Opened{defaultSettings(), "设置文件未通过检查，现在使用默认设置；它也无法改名保留（" + why +
                                       "），在它被移走之前，更改不会保存，以免覆盖它。原因：" + refused};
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

bool SettingsStore::save(const Json& settings, std::string& error) const {
  if (auto problem = checkSettings(settings, catalog_, "设置")) {
    error = *problem;
    return false;
  }
  Json document = settings;
  for (const auto& [key, value] : unknown_.items()) document[key] = value;
  std::string text = toJsonText(document) + "\n";
  if (text.size() > maxSettingsBytes) {
    error = "设置写成文件将超过 " + std::to_string(maxSettingsBytes / (1024 * 1024)) + " MB，未保存。";
    return false;
  }
  if (asideDue_) {
    // Gone already (the user moved it), or renamed now: nothing to overwrite.
    struct stat info {};
    std::string why;
    bool kept = ::lstat(file_.c_str(), &info) == 0 ? setAside(why).has_value() : errno == ENOENT;
    if (!kept) {
      error = "设置未保存，以免覆盖未通过检查的设置文件：" + (why.empty() ? describeErrno(file_.string()) : why);
      return false;
    }
    asideDue_ = false;
  }
  std::string why;
  if (!platform::makeUserFolders(folderOf(file_), why) || !platform::replaceFile(file_, text, 0600, why)) {
    error = "设置未能写到磁盘：" + why;
    return false;
  }
  return true;
}

}  // namespace velto::service
