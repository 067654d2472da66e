#include "microphone/parent_checks.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace velto::microphone {
namespace {

constexpr char kBundleIdentifier[] = "com.r63.desktop.ai";

std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// A process's executable with links resolved. The file of a process that
// was deleted or replaced since it started (an upgrade while it runs) no
// longer exists, and the kernel names it "PATH (deleted)": its folder is
// resolved and its name kept as it stands.
std::optional<std::string> resolvedExecutable(const std::string& path) {
  if (auto whole = resolved(path)) return whole;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  auto folder = resolved(slash == 0 ? "/" : path.substr(0, slash));
  if (!folder) return std::nullopt;
  return (*folder == "/" ? "" : *folder) + path.substr(slash);
}

// The nearest folder named *.app at or above path, walking up to "/".
std::optional<std::string> enclosingBundle(std::string path) {
  auto isApp = [](const std::string& p) {
    auto slash = p.rfind('/');
    std::string name = p.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.substr(dot) == ".app";
  };
  while (!isApp(path) && path != "/" && !path.empty()) {
    auto slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  if (!isApp(path)) return std::nullopt;
  return path;
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Info.plist is a few hundred bytes; anything near this size is not one.
constexpr std::size_t kPlistLimit = 1 << 20;

// The file's bytes when it is a regular file of at most kPlistLimit bytes.
// Opened without blocking and checked before reading, so a FIFO or a device
// in its place neither hangs the helper nor feeds it without end.
std::optional<std::string> plistBytes(const std::string& file) {
  platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  while (bytes.size() <= kPlistLimit) {
    ssize_t count = ::read(in.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

Plist readPlist(const std::string& file) {
  auto bytes = plistBytes(file);
  if (!bytes || bytes->empty()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  return Plist(root);
}

// A string value read with its length: a binary property list may hold a
// NUL inside a string, which libplist's NUL-terminated accessor asserts on.
// Such a string is kept whole, so it never equals an identifier.
std::optional<std::string> stringValue(plist_t dict, const char* key) {
  if (plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (value == nullptr) return std::nullopt;
  return std::string(value, length);
}

// What opening the folder as a bundle and reading its identifier and usage
// description comes to: Contents/Info.plist with both keys, strings.
bool isVeltoBundle(const std::string& bundle) {
  Plist info = readPlist(bundle + "/Contents/Info.plist");
  if (!info) return false;
  auto identifier = stringValue(info.get(), "CFBundleIdentifier");
  if (!identifier || *identifier != kBundleIdentifier) return false;
  auto usage = stringValue(info.get(), "NSMicrophoneUsageDescription");
  return usage && !usage->empty();
}

}  // namespace

bool hasSupervisor(pid_t parent, int input) {
  if (parent < 2) return false;
  if (parent != getppid()) return false;
  struct stat info {};
  if (fstat(input, &info) != 0) return false;
  if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) return false;
  return inputIsOpen(input);
}

bool inputIsOpen(int input) {
  pollfd entry{input, POLLIN, 0};
  poll(&entry, 1, 0);
  return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

bool isAppParent(const std::string& helperPath, const std::string& parentPath) {
  auto helper = resolved(helperPath);
  if (!helper) return false;
  auto bundle = enclosingBundle(*helper);
  if (!bundle || !isVeltoBundle(*bundle)) return false;
  auto parent = resolvedExecutable(parentPath);
  if (!parent) return false;
  std::string prefix = (*bundle == "/" ? "" : *bundle) + "/Contents/";
  return parent->compare(0, prefix.size(), prefix) == 0;
}

bool hasAppParent(pid_t parent) {
  auto helper = platform::executablePath(getpid());
  auto parentPath = platform::executablePath(parent);
  if (!helper || !parentPath) return false;
  return isAppParent(*helper, *parentPath);
}

}  // namespace velto::microphone
