#include "platform/linux/upgrade_lock_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/proc_locks.h"
#include "platform/unique_fd.h"

namespace velto::platform::linux_live {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::filesystem::path upgradeLockPath(const Environment& env) {
  fs::path data;
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data = xdg;
  } else {
    fs::path home = "/";
    if (const char* h = env("HOME"); h && *h) {
      home = h;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
      home = entry->pw_dir;
    }
    data = home / ".local" / "share";
  }
  return data / "R63 AI" / "Firmware Backups" / "upgrade.lock";
}

namespace {

constexpr std::uint32_t kFolderMask = IN_OPEN | IN_CLOSE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kParentMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The table is read whole; a system with more locks than this is not one the
// watch can judge, and it then says "free" rather than wait on it.
constexpr std::size_t kLockTableLimit = 16u << 20;
// The looks after an event that left the state in doubt, each after the last.
constexpr std::array kSettleDelays = {2ms, 10ms, 40ms, 150ms, 400ms, 1000ms};

bool readTable(std::string& text) {
  UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::array<char, 8192> chunk{};
  while (text.size() < kLockTableLimit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return false;
}

// Whether process `pid` has the file with this device and inode open: for a
// file system whose stat device is not its superblock's (btrfs subvolumes),
// the one way to tie a table entry to the file without opening it.
bool holdsOpen(pid_t pid, const struct stat& file) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* raw = ::opendir(dir.c_str());
  if (!raw) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> fds(raw, ::closedir);
  while (const dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat target {};
    if (::fstatat(::dirfd(fds.get()), entry->d_name, &target, 0) != 0) continue;
    if (target.st_dev == file.st_dev && target.st_ino == file.st_ino) return true;
  }
  return false;
}

bool lockHeld(const fs::path& lockFile) {
  struct stat file {};
  if (::stat(lockFile.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  std::string table;
  if (!readTable(table)) return false;
  for (const HeldFlock& lock : exclusiveFlocks(table)) {
    if (lock.inode != file.st_ino) continue;
    if (lock.major == ::major(file.st_dev) && lock.minor == ::minor(file.st_dev)) return true;
    if (lock.pid > 0 && holdsOpen(lock.pid, file)) return true;
  }
  return false;
}

class InotifyUpgradeLockWatch final : public UpgradeLockWatch {
 public:
  InotifyUpgradeLockWatch(MainLoop& loop, fs::path lockFile)
      : loop_(loop), file_(std::move(lockFile)), folder_(file_.parent_path()), name_(file_.filename().string()) {}

  ~InotifyUpgradeLockWatch() override {
    if (readable_) loop_.cancel(readable_);
    if (settle_) loop_.cancel(settle_);
  }

  bool held() override { return lockHeld(file_); }

  void watch(std::function<void(bool held)> changed) override {
    changed_ = std::move(changed);
    if (fd_.get() >= 0) return;
    fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd_.get() < 0) {
      std::fprintf(stderr, "velto: cannot watch the upgrade lock: inotify: %s\n", std::strerror(errno));
      return;
    }
    arm();
    last_ = held();
    readable_ = loop_.watchReadable(fd_.get(), [this] { onReadable(); });
  }

 private:
  struct Watch {
    int wd;
    bool folder;        // the lock's own folder, else its nearest existing parent
    std::string child;  // parent: the name on the way down to the folder
  };

  // Watches the folder when it exists, and its nearest existing parent for
  // the next folder on the way down. A folder made between looking and
  // watching is caught by looking again once the watch is in place.
  void arm() {
    for (const Watch& w : watches_) ::inotify_rm_watch(fd_.get(), w.wd);
    watches_.clear();
    opens_ = 0;  // opens from before are unknown now
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int folder = ::inotify_add_watch(fd_.get(), folder_.c_str(), kFolderMask);
      if (folder >= 0) watches_.push_back({folder, true, {}});
      fs::path child = folder_;
      fs::path dir = folder_.parent_path();
      bool moved = false;
      while (true) {
        const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kParentMask);
        if (wd >= 0) {
          watches_.push_back({wd, false, child.filename().string()});
          struct stat st {};
          moved = folder < 0 && ::stat(child.c_str(), &st) == 0;
          break;
        }
        if (dir == dir.parent_path()) break;
        child = dir;
        dir = dir.parent_path();
      }
      if (!moved) return;
      for (const Watch& w : watches_) ::inotify_rm_watch(fd_.get(), w.wd);
      watches_.clear();
    }
  }

  const Watch* find(int wd) const {
    for (const Watch& w : watches_)
      if (w.wd == wd) return &w;
    return nullptr;
  }

  void onReadable() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool rearm = false, closed = false, touched = false;
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          rearm = true;
          continue;
        }
        const Watch* w = find(event->wd);
        if (!w) continue;  // a watch given up before this event was read
        const std::string name = event->len ? std::string(event->name) : std::string();
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          rearm = true;
        } else if (!w->folder) {
          if (name == w->child) rearm = true;
        } else if (name == name_) {
          touched = true;
          if (event->mask & IN_OPEN) ++opens_;
          if (event->mask & IN_CLOSE) {
            closed = true;
            if (opens_ > 0) --opens_;
          }
        }
      }
    }
    if (rearm) arm();
    if (!rearm && !touched) return;
    const bool now = report();
    // In doubt: an open not yet followed by its lock, or a close whose lock
    // the kernel has not dropped yet.
    expectLock_ = opens_ > 0 && !now;
    expectRelease_ = closed && now;
    if (settle_) loop_.cancel(settle_);
    settle_ = 0;
    if (expectLock_ || expectRelease_) settleStep(0);
  }

  void settleStep(std::size_t step) {
    if (step >= kSettleDelays.size()) return;
    settle_ = loop_.postAfter(kSettleDelays[step], [this, step] {
      settle_ = 0;
      const bool now = report();
      if ((expectLock_ && now) || (expectRelease_ && !now)) return;
      settleStep(step + 1);
    });
  }

  bool report() {
    const bool now = held();
    if (now != last_) {
      last_ = now;
      if (changed_) changed_(now);
    }
    return now;
  }

  MainLoop& loop_;
  fs::path file_, folder_;
  std::string name_;
  std::function<void(bool)> changed_;
  UniqueFd fd_;
  std::vector<Watch> watches_;
  MainLoop::SourceId readable_ = 0, settle_ = 0;
  int opens_ = 0;
  bool last_ = false, expectLock_ = false, expectRelease_ = false;
};

}  // namespace

std::unique_ptr<UpgradeLockWatch> newInotifyUpgradeLockWatch(MainLoop& loop, fs::path lockFile) {
  return std::make_unique<InotifyUpgradeLockWatch>(loop, std::move(lockFile));
}

}  // namespace velto::platform::linux_live
