#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/json.h"

#include "service/catalog.h"
#include "service/settings_schema.h"

namespace velto::service {

using Environment = std::function<const char*(const char*)>;

// Where the settings live: the file named by R63_TEST_CONFIG when it is set
// and non-empty, else $XDG_CONFIG_HOME/Velto/settings.json with the usual
// ~/.config default. Nothing when neither a usable XDG_CONFIG_HOME nor HOME
// is known.
std::optional<std::filesystem::path> settingsPath(const Environment& env);

// One JSON file holding the whole configuration, checked against the
// settings schema both ways. Saving replaces the file atomically (temporary
// file, flush to disk, rename, flush of the folder), so a crash or power
// loss leaves either the old or the new settings, never a torn file.
//
// One process at a time uses a store's file (see SettingsLock): open()
// cleans up after that process's predecessors, and a save writes what no
// other process changed.
class SettingsStore {
 public:
  SettingsStore(std::filesystem::path file, const Catalog& catalog) : file_(std::move(file)), catalog_(catalog) {}

  const std::filesystem::path& file() const { return file_; }
  const Catalog& catalog() const { return catalog_; }

  // The stored settings over the defaults; the defaults when no file exists
  // yet. Nothing, with the reason in `error`, when the file cannot be read
  // or is not a settings document (too large, not JSON, too deep, not as
  // the schema says). Members a newer build wrote are left out.
  std::optional<Json> load(std::string& error) const;

  struct Opened {
    Json settings;
    // Empty, or a sentence for the user saying that the stored file was
    // refused, why, and where it was kept.
    std::string notice;
  };

  // What the service starts on, never failing to give one. First removes
  // the temporary files of saves that were killed mid-way. Then as load(),
  // keeping the top-level members this build does not know, which every
  // later save writes back as they were. A file load() refuses is renamed
  // to a free name beside it (settings.json.invalid, settings.json.invalid-2,
  // ...) and the defaults are used: a damaged or hostile file never keeps
  // the service from starting, and is never lost. When it cannot be renamed
  // (a read-only folder), the defaults are used all the same, and every
  // save tries the rename again first and fails while it fails, so the file
  // is never overwritten.
  Opened open();

  // Writes `settings` compactly, with the unknown members open() kept, when
  // it is a settings document and the whole is at most maxSettingsBytes;
  // otherwise, or when writing fails, writes nothing and answers false with
  // the reason in `error`. What this saves, load() takes back.
  bool save(const Json& settings, std::string& error) const;

 private:
  std::optional<StoredSettings> read(std::string& error) const;
  std::optional<std::filesystem::path> setAside(std::string& error) const;

  std::filesystem::path file_;
  const Catalog& catalog_;
  Json unknown_ = Json::object();
  // A refused file still waits at file_ to be renamed before anything is
  // written there.
  mutable bool asideDue_ = false;
};

}  // namespace velto::service
