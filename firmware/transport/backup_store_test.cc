/*
 * Checks the backup store on real files in a temporary folder made for each test, covering paths,
 * permissions, replacement, JSON limits, journal removal and the lock. A link-time wrap of fsync
 * notes each flushed folder and can make one of them fail, which shows the order of flushes that
 * no file content would reveal. SetUp clears that shared record, so a test sees only its own
 * flushes. Failures are compared by the message of the VeltoUpdate raised.
 */
#include "firmware/transport/backup_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/testing/fifo_trap.h"
#include "firmware/transport/failure.h"

namespace {
// Folders flushed by the store, in order, seen through a link-time wrap of
// fsync; a flush of `failingFolder` fails with EIO.
std::vector<std::string> flushedFolders;
std::string failingFolder;

// Resolves the descriptor through its /proc link. readlink adds no terminator, so the buffer is
// cut to the returned length, or to nothing on failure.
std::string pathOf(int fd) {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
  path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return path;
}
}  // namespace

extern "C" int __real_fsync(int fd);
// A folder is recorded before the failure is decided, so a failed flush is listed too. Regular
// files go straight to the real fsync.
extern "C" int __wrap_fsync(int fd) {
  struct stat entry;
  if (::fstat(fd, &entry) == 0 && S_ISDIR(entry.st_mode)) {
    flushedFolders.push_back(pathOf(fd));
    if (flushedFolders.back() == failingFolder) {
      errno = EIO;
      return -1;
    }
  }
  return __real_fsync(fd);
}

namespace velto::firmware {
namespace {
namespace fs = std::filesystem;

class BackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velto-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    flushedFolders.clear();
    failingFolder.clear();
  }
  void TearDown() override {
    failingFolder.clear();
    fs::remove_all(dir_);
  }

  static std::string text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static unsigned mode(const fs::path& path) {
    struct stat entry;
    EXPECT_EQ(::stat(path.c_str(), &entry), 0) << path;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return entry.st_mode & 07777;
  }
  // An empty result means nothing was raised; exceptions of other types pass through and fail the
  // test.
  static std::string failureOf(auto&& action) {
    try {
      action();
    } catch (const VeltoUpdate& failure) {
      return failure.what();
    }
    return "";
  }

  fs::path dir_;
};

TEST_F(BackupStoreTest, FoldersFollowTheDataHome) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(support(), "/data/home/Velto");
  EXPECT_EQ(rootDir(), "/data/home/Velto/Factory Recovery");
  EXPECT_EQ(upgradeFolder(), "/data/home/Velto/Firmware Backups");
  EXPECT_EQ(sharedFolder(), "/data/home/R63 AI/Firmware Backups");
  // A relative data home is not valid and falls back to the default.
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(support(), "/home/someone/.local/share/Velto");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(sharedFolder(), "/home/someone/.local/share/R63 AI/Firmware Backups");
}

TEST_F(BackupStoreTest, MkdirPrivateMakesEveryMissingFolderOwnerOnly) {
  // Under umask 022 a folder requested as 0777 would come out as 0755, so 0700 below proves the
  // mode was set on purpose.
  mode_t previous = ::umask(022);
  mkdirPrivate(dir_ / "a" / "b" / "c");
  mkdirPrivate(dir_ / "a" / "b" / "c");  // existing folders are accepted
  ::umask(previous);
  for (const fs::path& folder : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    EXPECT_EQ(mode(folder), 0700u) << folder;
  }
}

// A folder's name lives in its parent: until the parent is flushed, a power
// cut can take the new folder, and everything later stored in it, away.
TEST_F(BackupStoreTest, MkdirPrivateFlushesEachParentOfAFolderItMade) {
  mkdirPrivate(dir_ / "a" / "b" / "c");
  // Making a flushes dir_, making b flushes a, making c flushes b. The folders above dir_ already
  // exist and c has no new entry, so none of them is flushed.
  EXPECT_EQ(flushedFolders, (std::vector<std::string>{dir_, dir_ / "a", dir_ / "a" / "b"}));

  flushedFolders.clear();
  mkdirPrivate(dir_ / "a" / "b" / "c" / "d");
  mkdirPrivate(dir_ / "a" / "b");
  EXPECT_EQ(flushedFolders, (std::vector<std::string>{dir_ / "a" / "b" / "c"}));

  failingFolder = dir_ / "a";
  std::string failure = failureOf([&] { mkdirPrivate(dir_ / "a" / "e"); });
  EXPECT_NE(failure.find(failingFolder), std::string::npos) << failure;
}

TEST_F(BackupStoreTest, MkdirPrivateRefusesAFileInTheWay) {
  std::ofstream(dir_ / "file") << "x";
  // mkdir reports EEXIST for the file, and stat then shows it is no folder, so the walk stops
  // there before trying "sub".
  std::string failure = failureOf([&] { mkdirPrivate(dir_ / "file" / "sub"); });
  EXPECT_NE(failure.find((dir_ / "file").string()), std::string::npos) << failure;
}

TEST_F(BackupStoreTest, StoreReplacesTheFileOwnerOnlyAndLeavesNoTemporary) {
  mode_t previous = ::umask(022);
  std::string first = "first content", second = "second";
  store(dir_ / "f.bin", std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
  store(dir_ / "f.bin", std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()));
  ::umask(previous);
  EXPECT_EQ(text(dir_ / "f.bin"), second);
  // The mode comes from mkostemp's temporary file and survives the rename.
  EXPECT_EQ(mode(dir_ / "f.bin"), 0600u);
  // The iterator also lists dot files, so a leftover ".f.bin." temporary would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(BackupStoreTest, StoreIntoAMissingFolderFailsNamingIt) {
  // The temporary file is what cannot be created, yet the message names the target.
  std::string failure = failureOf([&] { store(dir_ / "missing" / "f.bin", std::span<const std::uint8_t>()); });
  EXPECT_NE(failure.find((dir_ / "missing" / "f.bin").string()), std::string::npos) << failure;
}

TEST_F(BackupStoreTest, JsonStoreIsCompactAndReadsBack) {
  jsonStore(dir_ / "j.json", {{"phase", "writing"}, {"to", 36}});
  EXPECT_EQ(text(dir_ / "j.json"), R"({"phase":"writing","to":36})");
  EXPECT_EQ(jsonRead(dir_ / "j.json"), (nlohmann::json{{"to", 36}, {"phase", "writing"}}));
}

TEST_F(BackupStoreTest, JsonStoreRefusesWhatCannotBeSerialised) {
  // The byte 0xff never occurs in UTF-8, so dump() throws before store() is reached and no file
  // appears.
  std::string failure = failureOf([&] { jsonStore(dir_ / "j.json", {{"bad", std::string("\xff")}}); });
  EXPECT_NE(failure.find("UTF-8"), std::string::npos) << failure;
  EXPECT_FALSE(fs::exists(dir_ / "j.json"));
}

TEST_F(BackupStoreTest, JsonReadAnswersNoneForMissingOrBrokenFiles) {
  EXPECT_FALSE(jsonRead(dir_ / "missing.json"));
  std::ofstream(dir_ / "broken.json") << "{\"id\":";
  EXPECT_FALSE(jsonRead(dir_ / "broken.json"));
  std::ofstream(dir_ / "array.json") << "[1,2]";
  // Any valid JSON value is returned, not just objects; the caller has to check the type.
  EXPECT_TRUE(jsonRead(dir_ / "array.json")->is_array());
}

// Only a regular file is read: a FIFO would block the reader (and with it
// every tool waiting for the lock it holds), a device may never end.
TEST_F(BackupStoreTest, ReadFileRefusesWhatIsNoRegularFileWithoutWaiting) {
  std::ofstream(dir_ / "file.json") << R"({"phase":"writing"})";
  fs::create_symlink(dir_ / "file.json", dir_ / "link.json");
  fs::create_directory(dir_ / "folder.json");
  // The type is checked on the opened descriptor, so a link is judged by its target: a regular
  // file passes, a device does not.
  fs::create_symlink("/dev/zero", dir_ / "device.json");
  testing::FifoTrap fifo(dir_ / "fifo.json");
  struct Case {
    const char* name;
    bool read;
  };
  for (const Case& c : {Case{"file.json", true}, Case{"link.json", true}, Case{"folder.json", false},
                        Case{"device.json", false}, Case{"fifo.json", false}}) {
    EXPECT_EQ(readFile(dir_ / c.name, 64).has_value(), c.read) << c.name;
    EXPECT_EQ(jsonRead(dir_ / c.name).has_value(), c.read) << c.name;
  }
  // A blocking open would have hung until the trap's 10 s grace ran out, and then shown up here.
  EXPECT_FALSE(fifo.blocked());
}

// Copying or writing a parsed value recurses once per level: a journal that
// is nothing but brackets ran the tools out of stack.
TEST_F(BackupStoreTest, JsonReadRefusesWhatNestsDeeperThanAnyJournal) {
  auto nested = [](std::size_t depth) {
    return "{\"id\":\"x\",\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The object and 62 arrays surround the innermost array, giving depth 63, just under the limit
  // of 64. One more bracket pair gives 64 and is refused.
  std::ofstream(dir_ / "deep.json") << nested(64 - 1);
  EXPECT_TRUE(jsonRead(dir_ / "deep.json")) << "64 levels, the object's own included";
  std::ofstream(dir_ / "deeper.json") << nested(64);
  EXPECT_FALSE(jsonRead(dir_ / "deeper.json"));
  // About 600,000 bytes stay below the 1 MiB read limit, so the text is parsed whole and refused
  // for its depth, not for being cut short.
  std::ofstream(dir_ / "brackets.json") << nested(300000);
  EXPECT_FALSE(jsonRead(dir_ / "brackets.json"));
}

TEST_F(BackupStoreTest, FinishRemovesTheJournalAndRefusesAMissingOne) {
  std::ofstream(dir_ / "active.json") << "{}";
  finish(dir_ / "active.json");
  EXPECT_FALSE(fs::exists(dir_ / "active.json"));
  std::string failure = failureOf([&] { finish(dir_ / "active.json"); });
  EXPECT_NE(failure.find("active.json"), std::string::npos) << failure;
}

TEST_F(BackupStoreTest, TheLockIsExclusiveAndOwnerOnly) {
  constexpr const char* kBusy = "busy";
  {
    OperationLock first(dir_, kBusy);
    EXPECT_EQ(mode(dir_ / "upgrade.lock"), 0600u);
    // flock belongs to the open file description, so a second open conflicts even within one
    // process.
    EXPECT_EQ(failureOf([&] { OperationLock second(dir_, kBusy); }), kBusy);
  }
  OperationLock again(dir_, kBusy);  // released with its holder
  EXPECT_TRUE(fs::exists(dir_ / "upgrade.lock"));
  // O_CREAT makes the file but not its folder; a failed open raises the same message as a held
  // lock.
  EXPECT_EQ(failureOf([&] { OperationLock elsewhere(dir_ / "missing", kBusy); }), kBusy);
}

}  // namespace
}  // namespace velto::firmware
