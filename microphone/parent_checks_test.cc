#include "microphone/parent_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace velto::microphone {
namespace {

namespace fs = std::filesystem;

// The helper's first parent is the test process's own parent.
TEST(HasSupervisorTest, WantsTheFirstParentAndAHealthyPipeOrSocket) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  char fileTemplate[] = "/tmp/velto-supervisor-XXXXXX";
  int file = mkstemp(fileTemplate);
  ASSERT_GE(file, 0);
  unlink(fileTemplate);

  pid_t parent = getppid();
  EXPECT_TRUE(hasSupervisor(parent, pipeFds[0])) << "pipe";
  EXPECT_TRUE(hasSupervisor(parent, sockets[0])) << "socket";
  EXPECT_FALSE(hasSupervisor(parent, file)) << "regular file";
  if (terminal >= 0) {
    EXPECT_FALSE(hasSupervisor(parent, terminal)) << "terminal";
  }
  EXPECT_FALSE(hasSupervisor(parent, 999)) << "closed descriptor";
  EXPECT_FALSE(hasSupervisor(parent + 1, pipeFds[0])) << "not the parent";
  EXPECT_FALSE(hasSupervisor(1, pipeFds[0])) << "process 1";
  EXPECT_FALSE(hasSupervisor(0, pipeFds[0])) << "no process";

  // Data waiting is fine; a writer gone is a hang-up.
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  EXPECT_TRUE(hasSupervisor(parent, pipeFds[0])) << "pipe with data";
  close(pipeFds[1]);
  EXPECT_FALSE(hasSupervisor(parent, pipeFds[0])) << "writer closed";
  close(sockets[1]);
  EXPECT_FALSE(hasSupervisor(parent, sockets[0])) << "peer closed";

  close(pipeFds[0]);
  close(sockets[0]);
  close(file);
  if (terminal >= 0) close(terminal);
}

// A scratch folder holding a bundle: Info.plist plus empty stand-ins for
// the executables (only their paths matter).
class AppParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/velto-app-parent-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root = folder;
    bundle = root / "Velto.app";
    writeInfo("com.r63.desktop.ai", "<string>Velto uses the microphone.</string>");
    helper = touch(bundle / "Contents/Helpers/velto-microphone");
  }
  void TearDown() override { fs::remove_all(root); }

  void writeInfo(const std::string& identifier, const std::string& usage) {
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << (usage.empty() ? "" : "<key>NSMicrophoneUsageDescription</key>" + usage) << "</dict></plist>\n";
  }

  fs::path touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "";
    return path;
  }

  fs::path root, bundle, helper;
};

TEST_F(AppParentTest, ParentInsideTheBundleContentsPasses) {
  struct Case {
    const char* where;
    bool passes;
  } cases[] = {
      {"Velto.app/Contents/bin/velto", true},
      {"Velto.app/Contents/Helpers/velto-meter-parent", true},
      {"Velto.app/Contents/MacOS/velto", true},
      {"Velto.app/ContentsX/velto", false},
      {"Velto.app/velto", false},
      {"Other.app/Contents/bin/velto", false},
      {"elsewhere/velto", false},
  };
  for (const Case& c : cases) {
    fs::path parent = touch(root / c.where);
    EXPECT_EQ(isAppParent(helper, parent), c.passes) << c.where;
  }
}

// A parent whose file was deleted or replaced while it runs still ran from
// inside the bundle; one whose folder is gone too cannot be placed.
TEST_F(AppParentTest, AParentWhoseFileIsGoneIsPlacedByItsFolder) {
  touch(bundle / "Contents/bin/velto");
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(bundle / "Contents/bin", root / "elsewhere/linked-bin");
  struct Case {
    fs::path parent;
    bool passes;
  } cases[] = {
      {bundle / "Contents/bin/velto (deleted)", true},
      {root / "elsewhere/linked-bin/velto (deleted)", true},
      {root / "elsewhere/velto (deleted)", false},
      {bundle / "Contents/gone/velto", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAppParent(helper, c.parent), c.passes) << c.parent;
}

TEST_F(AppParentTest, BundleMustBeVeltosWithAUsageDescription) {
  fs::path parent = touch(bundle / "Contents/bin/velto");
  struct Case {
    const char* name;
    const char* identifier;
    const char* usage;
    bool passes;
  } cases[] = {
      {"as built", "com.r63.desktop.ai", "<string>Velto uses the microphone.</string>", true},
      {"empty usage description", "com.r63.desktop.ai", "<string></string>", false},
      {"no usage description", "com.r63.desktop.ai", "", false},
      {"usage description not a string", "com.r63.desktop.ai", "<true/>", false},
      {"wrong identifier", "com.r63.desktop", "<string>x</string>", false},
      {"identifier in other case", "COM.R63.DESKTOP.AI", "<string>x</string>", false},
  };
  for (const Case& c : cases) {
    writeInfo(c.identifier, c.usage);
    EXPECT_EQ(isAppParent(helper, parent), c.passes) << c.name;
  }
  fs::remove(bundle / "Contents/Info.plist");
  EXPECT_FALSE(isAppParent(helper, parent)) << "no Info.plist";
  std::ofstream(bundle / "Contents/Info.plist") << "not a property list";
  EXPECT_FALSE(isAppParent(helper, parent)) << "garbage Info.plist";
}

// A binary property list of ASCII keys and UTF-16 values, written by hand
// because libplist cannot make a string that holds a NUL.
std::string binaryPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> objects(1);
  auto marker = [](unsigned kind, std::size_t count) {
    std::string object;
    if (count < 15) {
      object.push_back(static_cast<char>(kind << 4 | count));
    } else {
      object += {static_cast<char>(kind << 4 | 0xF), '\x10', static_cast<char>(count)};
    }
    return object;
  };
  auto ascii = [&](const std::string& key) { return marker(0x5, key.size()) + key; };
  auto utf16 = [&](const std::string& value) {
    std::string object = marker(0x6, value.size());
    for (char c : value) object += {'\0', c};
    return object;
  };
  for (const auto& entry : entries) objects.push_back(ascii(entry.first));
  for (const auto& entry : entries) objects.push_back(utf16(entry.second));
  objects[0].push_back(static_cast<char>(0xD0 | entries.size()));
  for (std::size_t ref = 1; ref < objects.size(); ++ref) objects[0].push_back(static_cast<char>(ref));

  std::string file = "bplist00";
  std::string offsets;
  for (const std::string& object : objects) {
    offsets.push_back(static_cast<char>(file.size()));
    file += object;
  }
  const std::size_t table = file.size();
  file += offsets;
  auto be64 = [](std::size_t value) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xFF);
    return bytes;
  };
  file += std::string(6, '\0') + "\x01\x01" + be64(objects.size()) + be64(0) + be64(table);
  return file;
}

// A UTF-16 string of a binary property list can hold a NUL, and libplist
// asserts when such a string is read as a C string.
TEST_F(AppParentTest, AStringWithANulIsReadWhole) {
  fs::path parent = touch(bundle / "Contents/bin/velto");
  const std::string identifier = "com.r63.desktop.ai";
  const std::string usage = "Velto uses the microphone.";
  struct Case {
    const char* name;
    std::string identifier;
    std::string usage;
    bool passes;
  } cases[] = {
      {"as built, binary", identifier, usage, true},
      {"NUL after the identifier", identifier + std::string(1, '\0'), usage, false},
      {"NUL inside the identifier", "com.r63" + std::string(1, '\0') + ".desktop.ai", usage, false},
      {"NUL inside the usage description", identifier, "Velto" + std::string(1, '\0') + "listens", true},
  };
  for (const Case& c : cases) {
    std::ofstream(bundle / "Contents/Info.plist", std::ios::binary | std::ios::trunc)
        << binaryPlist({{"CFBundleIdentifier", c.identifier}, {"NSMicrophoneUsageDescription", c.usage}});
    EXPECT_EQ(isAppParent(helper, parent), c.passes) << c.name;
  }
}

// An Info.plist that is no regular file is no bundle's: a FIFO is not waited
// on, a device is not read without end.
TEST_F(AppParentTest, AnInfoPlistThatIsNoFileIsRefusedAtOnce) {
  fs::path parent = touch(bundle / "Contents/bin/velto");
  fs::remove(bundle / "Contents/Info.plist");
  ASSERT_EQ(mkfifo((bundle / "Contents/Info.plist").c_str(), 0600), 0);
  EXPECT_FALSE(isAppParent(helper, parent)) << "FIFO";
  fs::remove(bundle / "Contents/Info.plist");
  fs::create_symlink("/dev/zero", bundle / "Contents/Info.plist");
  EXPECT_FALSE(isAppParent(helper, parent)) << "/dev/zero";
}

TEST_F(AppParentTest, LinksAreResolvedToTheRealBundle) {
  // The helper reached through a link outside any bundle still finds its own.
  fs::path parent = touch(bundle / "Contents/bin/velto");
  fs::create_directories(root / "links");
  fs::create_symlink(helper, root / "links/velto-microphone");
  EXPECT_TRUE(isAppParent(root / "links/velto-microphone", parent));
  // A parent that only looks inside the bundle through a link is outside it.
  fs::path outside = touch(root / "outside/velto");
  fs::create_symlink(outside, bundle / "Contents/bin/linked");
  EXPECT_FALSE(isAppParent(helper, bundle / "Contents/bin/linked"));
  // A helper outside any .app folder has no bundle.
  EXPECT_FALSE(isAppParent(touch(root / "loose/velto-microphone"), parent));
}

}  // namespace
}  // namespace velto::microphone
