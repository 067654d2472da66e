#include "service/settings_lock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;

// A flock belongs to the open file, so two locks of one process exclude
// each other as two processes' do.
TEST(SettingsLock, OneHolderAtATimeAndFreeWhenItGoes) {
  TempDir dir;
  auto file = dir.path() / "Velto" / "settings.json";
  {
    SettingsLock first(file);
    ASSERT_EQ(first.state(), SettingsLock::State::held) << first.reason();
    EXPECT_EQ(first.file(), dir.path() / "Velto" / "settings.json.lock");
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "Velto").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    SettingsLock second(file);
    EXPECT_EQ(second.state(), SettingsLock::State::busy);
    EXPECT_NE(second.reason().find("another velto-core"), std::string::npos) << second.reason();
    // Another settings file in the same folder is another lock.
    EXPECT_EQ(SettingsLock(dir.path() / "Velto" / "other.json").state(), SettingsLock::State::held);
  }
  EXPECT_EQ(SettingsLock(file).state(), SettingsLock::State::held);
}

TEST(SettingsLock, AnythingButAFileAtItsNameIsNotUsedNorWaitedOn) {
  TempDir dir;
  auto file = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo((dir.path() / "settings.json.lock").c_str(), 0600), 0);
  SettingsLock fifo(file);
  EXPECT_EQ(fifo.state(), SettingsLock::State::unavailable);
  EXPECT_NE(fifo.reason().find("not a regular file"), std::string::npos) << fifo.reason();
  fs::remove(dir.path() / "settings.json.lock");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "settings.json.lock");
  EXPECT_EQ(SettingsLock(file).state(), SettingsLock::State::unavailable);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace velto::service
