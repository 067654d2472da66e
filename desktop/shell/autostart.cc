#include "desktop/shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/replace_file.h"
#include "platform/unique_fd.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

constexpr char kEntryName[] = "com.r63.desktop.ai.desktop";
// An entry is a few hundred bytes; reading stops well past that.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// Characters that make an Exec argument need quotes (tab and newline are
// reserved too, but a path holding a control character is refused before).
constexpr std::string_view kReserved = " \"'><~|&;$*?#`";

// What no Exec line carries to every session: control characters, and "%"
// and "\\", which the format allows escaped but GLib's launcher and
// systemd's autostart generator refuse in the whole entry, so the app would
// silently never start.
bool unlaunchable(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '%' || c == '\\') return true;
  return false;
}

// One Exec argument as the desktop entry format wants it: the whole
// argument in double quotes when it holds a reserved character, with " ` $
// escaped inside them; then the string escape of every value doubles each
// backslash again.
std::string execArgument(std::string_view argument) {
  std::string quoted(argument);
  if (argument.find_first_of(kReserved) != std::string_view::npos) {
    quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string escaped;
  for (char c : quoted) {
    escaped += c;
    if (c == '\\') escaped += '\\';
  }
  return escaped;
}

enum class Place { missing, regularFile, other, unknown };

Place examine(const fs::path& file, std::string& error) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return Place::missing;
    error = "cannot examine " + file.string() + ": " + std::strerror(errno);
    return Place::unknown;
  }
  if (S_ISREG(info.st_mode)) return Place::regularFile;
  error = file.string() + " is not a regular file; it is left as it is";
  return Place::other;
}

// Reads a regular file without following a link at its place and without
// waiting on a FIFO that took its place after the check.
std::optional<std::string> readEntry(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text(kMaxEntryBytes, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether the [Desktop Entry] group switches the entry off.
bool switchedOff(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(lines, line)) {
    std::string_view view = trimmed(line);
    if (view.starts_with('[')) {
      inEntry = view == "[Desktop Entry]";
      continue;
    }
    auto equals = view.find('=');
    if (!inEntry || equals == std::string_view::npos) continue;
    std::string_view key = trimmed(view.substr(0, equals));
    std::string_view value = trimmed(view.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> autostartFile(const platform::Environment& env) {
  auto config = platform::configHome(env);
  if (!config) return std::nullopt;
  return *config / "autostart" / kEntryName;
}

std::optional<std::string> autostartEntry(const fs::path& executable) {
  const std::string& path = executable.native();
  if (!executable.is_absolute() || unlaunchable(path)) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velto\n"
         "Comment=Start Velto in the background at login\n"
         "Comment[zh_CN]=登录时在后台启动 Velto\n"
         "Exec=" +
         execArgument(path) +
         " --background\n"
         "Icon=com.r63.desktop.ai\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostartEnabled(const platform::Environment& env) {
  auto file = autostartFile(env);
  if (!file) return false;
  auto text = readEntry(*file);
  return text && !switchedOff(*text);
}

bool setAutostart(bool on, const platform::Environment& env, const fs::path& executable, std::string& error) {
  auto file = autostartFile(env);
  if (!file) {
    error = "no configuration folder: neither XDG_CONFIG_HOME nor HOME is an absolute path";
    return false;
  }
  Place place = examine(*file, error);
  if (place == Place::other || place == Place::unknown) return false;
  if (!on) return place == Place::missing || platform::removeFile(*file, error);
  auto entry = autostartEntry(executable);
  if (!entry) {
    error = "cannot start " + executable.string() + " from an autostart entry";
    return false;
  }
  return platform::makeUserFolders(file->parent_path(), error) && platform::replaceFile(*file, *entry, 0644, error);
}

}  // namespace velto::shell
