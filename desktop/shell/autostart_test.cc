/*
 * Exercises start-at-login against real files in a temporary folder, so modes, links and FIFOs
 * behave as they do for a user. The fixture keeps a map that stands in for the process
 * environment, and changing that map steers which folder the code under test picks. Tests switch
 * the setting through setAutostart, or plant a file themselves, then compare what is on disk with
 * what autostartEnabled reports. Quoting is checked on the text from autostartEntry alone, which
 * touches no disk, and a last test hands a written entry to an external validator.
 */
#include "desktop/shell/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing entry shows up as a failed
// comparison.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it.
void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

std::string execLine(const std::string& entry) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Exec=")) return line;
  return {};
}

// A private configuration folder, handed to the code as XDG_CONFIG_HOME.
class AutostartTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-autostart-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and root_ can be set
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The config folder is named but not created, which leaves its creation, and its mode, to
    // setAutostart.
    variables_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  platform::Environment env() const {
    // The map is read at each lookup, so a test may change variables_ between calls. The returned
    // pointer lasts only until that entry changes.
    return [this](const char* name) -> const char* {
      auto found = variables_.find(name);
      return found == variables_.end() ? nullptr : found->second.c_str();
    };
  }
  // Spelled out rather than taken from the code, so changing the entry's name there must be
  // matched here.
  fs::path entryFile() const { return root_ / "config" / "autostart" / "com.r63.desktop.ai.desktop"; }
  fs::path autostartFolder() const { return entryFile().parent_path(); }

  fs::path root_;
  std::map<std::string, std::string> variables_;
  const fs::path app_ = "/opt/velto/Velto.app/Contents/bin/velto";
};

// A relative or empty XDG_CONFIG_HOME counts as unset and falls back to HOME/.config; a relative
// HOME leaves nothing.
TEST_F(AutostartTest, FileFollowsTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<fs::path> file;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/u"}}, "/x/config/autostart/com.r63.desktop.ai.desktop"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/com.r63.desktop.ai.desktop"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/com.r63.desktop.ai.desktop"},
      {{{"HOME", "home/u"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    variables_ = c.variables;
    EXPECT_EQ(autostartFile(env()), c.file) << (c.file ? c.file->string() : "none");
  }
}

TEST_F(AutostartTest, OnWritesAnOwnerFolderAndAReadableEntryOffRemovesIt) {
  std::string error;
  ASSERT_TRUE(setAutostart(true, env(), app_, error)) << error;
  EXPECT_TRUE(autostartEnabled(env()));
  EXPECT_EQ(readFile(entryFile()), *autostartEntry(app_));
  EXPECT_EQ(execLine(readFile(entryFile())), "Exec=/opt/velto/Velto.app/Contents/bin/velto --background");

  struct stat info {};
  ASSERT_EQ(::stat(entryFile().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  for (const auto& folder : {root_ / "config", autostartFolder()}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  // The replacement leaves nothing else behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostartFolder()), fs::directory_iterator()), 1);

  // Turning it on again replaces the entry; an older one with another path goes.
  ASSERT_TRUE(setAutostart(true, env(), "/elsewhere/velto", error)) << error;
  EXPECT_EQ(execLine(readFile(entryFile())), "Exec=/elsewhere/velto --background");

  ASSERT_TRUE(setAutostart(false, env(), app_, error)) << error;
  EXPECT_FALSE(fs::exists(entryFile()));
  EXPECT_FALSE(autostartEnabled(env()));
  // A missing entry counts as success when switching off, because setAutostart returns before it
  // tries to remove anything.
  EXPECT_TRUE(setAutostart(false, env(), app_, error)) << "already off: " << error;
}

TEST_F(AutostartTest, AnExistingFolderKeepsItsMode) {
  // The folder gets 0755, unlike the 0700 of newly made ones, so a reset of its mode would show.
  fs::create_directories(autostartFolder());
  ::chmod(autostartFolder().c_str(), 0755);
  std::string error;
  ASSERT_TRUE(setAutostart(true, env(), app_, error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(autostartFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// For a$b the dollar sign forces quotes and becomes \$, then the value escape doubles the
// backslash, giving a\\$b. An apostrophe or semicolon needs quotes but no backslash, and non-ASCII
// bytes need neither.
TEST(AutostartEntry, QuotesAndEscapesTheExecutableAsTheEntryFormatAsks) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/velto/Velto.app/Contents/bin/velto", R"(Exec=/opt/velto/Velto.app/Contents/bin/velto --background)"},
      {"/home/u/My Apps/Velto.app/Contents/bin/velto", R"(Exec="/home/u/My Apps/Velto.app/Contents/bin/velto" --background)"},
      {"/home/u/a$b/velto", R"(Exec="/home/u/a\\$b/velto" --background)"},
      {"/home/u/a\"b/velto", R"(Exec="/home/u/a\\"b/velto" --background)"},
      {"/home/u/a`b/velto", R"(Exec="/home/u/a\\`b/velto" --background)"},
      {"/home/u/it's/velto", R"(Exec="/home/u/it's/velto" --background)"},
      {"/home/u/a;b/velto", R"(Exec="/home/u/a;b/velto" --background)"},
      {"/home/u/键盘/velto", R"(Exec=/home/u/键盘/velto --background)"},
  };
  for (const auto& c : cases) {
    auto entry = autostartEntry(c.path);
    ASSERT_TRUE(entry) << c.path;
    EXPECT_EQ(execLine(*entry), c.exec);
  }
}

// A newline would split the Exec value over two lines of the entry. The refusal comes before any
// folder is made.
TEST_F(AutostartTest, RefusesAnExecutableNoExecLineCanCarry) {
  for (const char* path : {"bin/velto", "/home/u/a\nHidden=true/velto", "/home/u/a\tb/velto", "", "/home/u/100%/velto",
                           "/home/u/%f/velto", "/home/u/a\\b/velto"}) {
    std::string error;
    EXPECT_FALSE(autostartEntry(path)) << path;
    EXPECT_FALSE(setAutostart(true, env(), path, error)) << path;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(entryFile()));
  }
}

TEST_F(AutostartTest, LeavesAnythingButARegularFileAlone) {
  fs::create_directories(autostartFolder());
  writeFile(root_ / "target.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec=x\n");
  struct Place {
    const char* what;
    // Must return void, because the ASSERT macro in the FIFO case leaves its function with a plain
    // return.
    void (*make)(const fs::path& file, const fs::path& root);
  };
  const Place places[] = {
      {"link", [](const fs::path& f, const fs::path& r) { fs::create_symlink(r / "target.desktop", f); }},
      {"dangling link", [](const fs::path& f, const fs::path& r) { fs::create_symlink(r / "none", f); }},
      {"fifo", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
  };
  for (const auto& place : places) {
    place.make(entryFile(), root_);
    EXPECT_FALSE(autostartEnabled(env())) << place.what;  // and does not wait on the FIFO
    // Both directions are refused alike, since the place is examined before on and off part ways.
    for (bool on : {true, false}) {
      std::string error;
      EXPECT_FALSE(setAutostart(on, env(), app_, error)) << place.what << " on=" << on;
      EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }
    // symlink_status looks at the link itself; plain exists would follow the dangling link and
    // report it gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(entryFile()))) << place.what << " was removed";
    // Frees the place for the next kind; for a link this removes the link, not its target.
    fs::remove(entryFile());
  }
  EXPECT_EQ(readFile(root_ / "target.desktop"), "[Desktop Entry]\nType=Application\nName=x\nExec=x\n");
}

// "Hidden = true\r\n" counts because key and value are trimmed, carriage return included. Hidden
// under another group is ignored, and an empty file has nothing that switches it off.
TEST_F(AutostartTest, AnEntrySwitchedOffByTheSessionIsNotEnabled) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=velto\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=velto\n", true},
      {"", true},
  };
  fs::create_directories(autostartFolder());
  for (const auto& c : cases) {
    writeFile(entryFile(), c.text);
    EXPECT_EQ(autostartEnabled(env()), c.enabled) << c.text;
  }
}

TEST_F(AutostartTest, WithoutAUsableFolderNothingIsWritten) {
  std::string error;
  variables_.clear();
  EXPECT_FALSE(setAutostart(true, env(), app_, error));
  EXPECT_FALSE(autostartEnabled(env()));

  // XDG_CONFIG_HOME names a file: the folder cannot be made.
  writeFile(root_ / "config", "");
  variables_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  // The first failure left its reason here, which would let the check below pass without a new
  // one.
  error.clear();
  // With a file in the folder's place, lstat fails with ENOTDIR rather than ENOENT, so examine
  // already ends the call.
  EXPECT_FALSE(setAutostart(true, env(), app_, error));
  EXPECT_FALSE(error.empty());
}

// The written entry is one a desktop session accepts, for a path that needs
// every kind of quoting.
TEST_F(AutostartTest, TheEntryPassesTheDesktopEntryValidator) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  std::string error;
  // The executable need not exist; only its path is checked.
  ASSERT_TRUE(setAutostart(true, env(), "/home/u/My $Apps \"x\" it's `1`/Velto.app/Contents/bin/velto", error))
      << error;
  std::string command = "desktop-file-validate '" + entryFile().string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << readFile(entryFile());
}

}  // namespace
}  // namespace velto::shell
