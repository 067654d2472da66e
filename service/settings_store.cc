#include "service/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/unique_fd.h"

namespace velto::service {
namespace {

// A settings file is a few kilobytes; anything far larger is not ours.
constexpr std::uintmax_t maxSettingsBytes = 4 * 1024 * 1024;

std::string describeErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> settingsPath(const Environment& env) {
  if (const char* test = env("R63_TEST_CONFIG"); test && *test) return std::filesystem::path(test);
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
  // directory rules say.
  if (const char* xdg = env("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = env("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "Velto" / "settings.json";
}

nlohmann::json defaultSettings() {
  return {
      {"bindings", nlohmann::json::object()},
      {"programs", nlohmann::json::object()},
      {"keyboard_program", nullptr},
      {"keyboard_program_enabled", false},
      {"keyboard_live", {{"enabled", false}}},
  };
}

std::optional<nlohmann::json> SettingsStore::load(std::string& error) const {
  std::error_code ec;
  auto status = std::filesystem::status(file_, ec);
  if (status.type() == std::filesystem::file_type::not_found) return defaultSettings();
  if (ec) {
    error = "cannot examine " + file_.string() + ": " + ec.message();
    return std::nullopt;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    error = file_.string() + " is not a regular file";
    return std::nullopt;
  }
  if (std::filesystem::file_size(file_, ec) > maxSettingsBytes || ec) {
    error = file_.string() + " is too large to be a settings file";
    return std::nullopt;
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    error = "cannot read " + file_.string();
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto stored = nlohmann::json::parse(text.str(), nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) {
    error = file_.string() + " does not hold a JSON object";
    return std::nullopt;
  }
  auto settings = defaultSettings();
  for (auto& [key, value] : stored.items()) settings[key] = value;
  return settings;
}

bool SettingsStore::save(const nlohmann::json& settings, std::string& error) const {
  auto folder = file_.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = "cannot create " + folder.string() + ": " + ec.message();
    return false;
  }
  std::string temp = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  platform::UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) {
    error = describeErrno("cannot create a file in " + folder.string());
    return false;
  }
  auto discard = [&](const std::string& what) {
    error = describeErrno(what);
    ::unlink(temp.c_str());
    return false;
  };
  std::string text = settings.dump(2) + "\n";
  if (!writeAll(fd.get(), text)) return discard("cannot write " + temp);
  if (::fsync(fd.get()) != 0) return discard("cannot flush " + temp);
  if (!fd.close()) return discard("cannot close " + temp);
  if (::rename(temp.c_str(), file_.c_str()) != 0) return discard("cannot replace " + file_.string());
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    error = describeErrno("cannot flush " + folder.string());
    return false;
  }
  return true;
}

}  // namespace velto::service
