#include "platform/replace_file.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-replace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path file_ = "settings.json";
  fs::path path() const { return dir_ / file_; }
};

TEST_F(ReplaceFileTest, WritesTheWholeFileWithItsModeAndNothingBeside) {
  std::string error;
  for (const std::string& text : {std::string("first"), std::string(3 << 20, 'x'), std::string()}) {
    ASSERT_TRUE(replaceFile(path(), text, 0640, error)) << error;
    EXPECT_EQ(readFile(path()), text);
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"settings.json"});
  }
}

// A file size limit kills the writer with SIGXFSZ in the middle of its
// write: the moment a crash or a kill would come.
TEST_F(ReplaceFileTest, AWriterKilledMidWayLeavesTheOldFileAndNothingElse) {
  std::string error;
  ASSERT_TRUE(replaceFile(path(), "old", 0600, error)) << error;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    rlimit small{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
    std::string why;
    replaceFile(path(), std::string(1 << 20, 'n'), 0600, why);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(readFile(path()), "old");
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(ReplaceFileTest, LeftoversAreOnlyOurOwnTemporaryFiles) {
  for (const char* name : {".settings.json.Ab12Cd", ".settings.json.XXXXXX", ".settings.json.000000"})
    std::ofstream(dir_ / name) << "left";
  const std::set<std::string> others = {"settings.json",        ".settings.json.Ab12C", ".settings.json.Ab12Cd7",
                                        ".settings.json.Ab-2Cd", ".other.json.Ab12Cd",  "settings.json.Ab12Cd",
                                        "outside"};
  for (const auto& name : others) std::ofstream(dir_ / name) << "keep";
  // Named like ours, but a link and a folder: never ours.
  fs::create_symlink(dir_ / "outside", dir_ / ".settings.json.Lnk123");
  fs::create_directory(dir_ / ".settings.json.Dir123");
  auto kept = others;
  kept.insert({".settings.json.Lnk123", ".settings.json.Dir123"});

  EXPECT_EQ(removeLeftovers(path()), 3u);
  EXPECT_EQ(namesIn(dir_), kept);
  EXPECT_EQ(readFile(dir_ / "outside"), "keep");
  EXPECT_EQ(removeLeftovers(dir_ / "missing" / "settings.json"), 0u);
}

}  // namespace
}  // namespace velto::platform
