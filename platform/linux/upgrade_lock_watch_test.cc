// The upgrade lock watch against real flocks of other processes on this
// machine's kernel, in a private folder.
#include "platform/linux/upgrade_lock_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/poll_main_loop.h"

namespace velto::platform::linux_live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another process that takes and gives back the lock as the firmware tools
// do (open, flock without waiting), one command at a time: 'L' lock, 'U'
// close the file, 'T' try the lock 500 times as a tool starting would, then
// exit with the number of refusals. It exits when its command pipe closes.
class Holder {
 public:
  explicit Holder(const fs::path& lock) {
    // Everything the child needs is made before fork: it only makes system calls.
    std::vector<std::string> dirs;
    for (fs::path p = lock.parent_path(); p != p.parent_path(); p = p.parent_path()) dirs.insert(dirs.begin(), p);
    const std::string file = lock.string();
    int command[2], ack[2];
    EXPECT_EQ(::pipe2(command, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(ack, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(command[1]);
      ::close(ack[0]);
      int fd = -1;
      char c;
      while (::read(command[0], &c, 1) == 1) {
        if (c == 'L') {
          for (const std::string& d : dirs) ::mkdir(d.c_str(), 0700);
          fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(90);
        } else if (c == 'U') {
          ::close(fd);
        } else if (c == 'T') {
          int refused = 0;
          for (int i = 0; i < 500; ++i) {
            const int t = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (t < 0 || ::flock(t, LOCK_EX | LOCK_NB) != 0) ++refused;
            ::close(t);
          }
          ::_exit(refused > 100 ? 100 : refused);
        }
        if (::write(ack[1], &c, 1) != 1) ::_exit(91);
      }
      ::_exit(0);
    }
    ::close(command[0]);
    ::close(ack[1]);
    command_ = command[1];
    ack_ = ack[0];
  }
  ~Holder() {
    if (command_ >= 0) ::close(command_);
    ::close(ack_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void send(char c) {
    ASSERT_EQ(::write(command_, &c, 1), 1);
    char back = 0;
    ASSERT_EQ(::read(ack_, &back, 1), 1) << "the holder failed at " << c;
  }
  // Sends the command without waiting for its answer.
  void post(char c) { ASSERT_EQ(::write(command_, &c, 1), 1); }
  void quit() {
    ::close(command_);
    command_ = -1;
  }
  pid_t pid() const { return pid_; }
  int exitCode() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int command_ = -1, ack_ = -1;
};

class UpgradeLockWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velto-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    lock = root / "share" / "R63 AI" / "Firmware Backups" / "upgrade.lock";
  }
  void TearDown() override { fs::remove_all(root); }

  void start() {
    watch = newInotifyUpgradeLockWatch(*loop, lock);
    watch->watch([this](bool held) {
      changes.push_back(held);
      if (held == awaited) loop->quit();
    });
  }
  // Runs the loop until the watch reports `held`; false after 3 s without.
  bool awaitChange(bool held) {
    if (!changes.empty() && changes.back() == held) return true;
    awaited = held;
    const auto dog = loop->postAfter(3s, [this] { loop->quit(); });
    loop->run();
    loop->cancel(dog);
    return !changes.empty() && changes.back() == held;
  }

  fs::path root, lock;
  std::unique_ptr<MainLoop> loop = newPollMainLoop();
  std::unique_ptr<UpgradeLockWatch> watch;
  std::vector<bool> changes;
  bool awaited = false;
};

TEST_F(UpgradeLockWatchTest, HeldWhileAnotherProcessHoldsItUntilItCloses) {
  fs::create_directories(lock.parent_path());
  start();
  EXPECT_FALSE(watch->held());
  Holder holder(lock);
  holder.send('L');
  ASSERT_TRUE(awaitChange(true));
  EXPECT_TRUE(watch->held());
  holder.send('U');
  ASSERT_TRUE(awaitChange(false));
  EXPECT_FALSE(watch->held());
  holder.send('L');
  ASSERT_TRUE(awaitChange(true));
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(UpgradeLockWatchTest, HeldBeforeTheWatchStartedAndLetGoAfter) {
  Holder holder(lock);
  holder.send('L');
  start();
  EXPECT_TRUE(watch->held());
  holder.send('U');
  ASSERT_TRUE(awaitChange(false));
  EXPECT_EQ(changes, std::vector<bool>{false});
}

TEST_F(UpgradeLockWatchTest, FolderMadeAfterTheWatchStartedAndHolderThatExits) {
  fs::create_directories(root / "share");
  start();
  Holder holder(lock);
  holder.send('L');  // makes "R63 AI" and its folder, then the file
  ASSERT_TRUE(awaitChange(true));
  holder.quit();  // exits holding the lock
  ASSERT_TRUE(awaitChange(false));
  EXPECT_EQ(holder.exitCode(), 0);
}

TEST_F(UpgradeLockWatchTest, FolderRemovedAndMadeAgain) {
  fs::create_directories(lock.parent_path());
  start();
  fs::remove_all(root / "share" / "R63 AI");
  Holder holder(lock);
  holder.send('L');
  ASSERT_TRUE(awaitChange(true));
}

TEST_F(UpgradeLockWatchTest, AnotherLockOnAFileOfTheSameFolderIsNotIt) {
  fs::create_directories(lock.parent_path());
  start();
  Holder other(lock.parent_path() / "other.lock");
  other.send('L');
  EXPECT_FALSE(watch->held());
  Holder holder(lock);
  holder.send('L');
  ASSERT_TRUE(awaitChange(true));
  EXPECT_EQ(changes, std::vector<bool>{true});
}

// A firmware tool starting while the watch follows every open and close of
// the file always gets the lock.
TEST_F(UpgradeLockWatchTest, NeverRefusesAToolTakingTheLock) {
  fs::create_directories(lock.parent_path());
  start();
  Holder tool(lock);
  tool.post('T');
  bool ended = false;
  loop->watchProcessExit(tool.pid(), [&] {
    ended = true;
    loop->quit();
  });
  const auto dog = loop->postAfter(20s, [this] { loop->quit(); });
  while (!ended) loop->run();
  loop->cancel(dog);
  EXPECT_EQ(tool.exitCode(), 0) << "refusals";
  EXPECT_FALSE(watch->held());
}

TEST(UpgradeLockPath, FoundAsTheFirmwareToolsFindIt) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/R63 AI/Firmware Backups/upgrade.lock"},
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.local/share/R63 AI/Firmware Backups/upgrade.lock"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/R63 AI/Firmware Backups/upgrade.lock"},
  };
  for (const Case& c : cases) {
    const auto path = upgradeLockPath([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
}  // namespace velto::platform::linux_live
