#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velto::service {

using Environment = std::function<const char*(const char*)>;

// Where the settings live: the file named by R63_TEST_CONFIG when it is set
// and non-empty, else $XDG_CONFIG_HOME/Velto/settings.json with the usual
// ~/.config default. Nothing when neither a usable XDG_CONFIG_HOME nor HOME
// is known.
std::optional<std::filesystem::path> settingsPath(const Environment& env);

// The configuration a new user starts with, and after a reset.
nlohmann::json defaultSettings();

// One JSON file holding the whole configuration. Saving replaces the file
// atomically (temporary file, flush to disk, rename, flush of the folder), so
// a crash or power loss leaves either the old or the new settings, never a
// torn file.
class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  // The stored settings over the defaults; the defaults when no file exists
  // yet. Nothing, with the reason in `error`, when the file cannot be read or
  // does not hold a JSON object: a damaged file is never silently replaced.
  std::optional<nlohmann::json> load(std::string& error) const;

  bool save(const nlohmann::json& settings, std::string& error) const;

 private:
  std::filesystem::path file_;
};

}  // namespace velto::service
