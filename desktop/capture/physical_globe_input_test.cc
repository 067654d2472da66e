#include "desktop/capture/physical_globe_input.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <vector>

#include "platform/linux/evdev_input_devices.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/testing/emulated_input.h"

namespace velto::capture {
namespace {

using platform::testing::runMainLoopUntil;

// Passes everything through to the real devices, noting what was opened
// and how many values arrived, so a test knows when a value without an
// edge has been handled.
class WatchedDevices final : public platform::InputDevices {
 public:
  explicit WatchedDevices(platform::InputDevices& real) : real_(real) {}

  std::vector<platform::InputDeviceInfo> keyDevices(std::span<const std::uint16_t> codes) override {
    return real_.keyDevices(codes);
  }
  platform::OpenResult open(std::uint32_t device, std::span<const std::uint16_t> codes, OnValue onValue) override {
    opened.insert(device);
    return real_.open(device, codes, [this, onValue](const platform::InputValue& value) {
      ++values;
      onValue(value);
    });
  }
  void close(std::uint32_t device) override { real_.close(device); }

  std::set<std::uint32_t> opened;
  int values = 0;

 private:
  platform::InputDevices& real_;
};

constexpr std::uint16_t otherVendor = 0x1234;

class GlobeInput : public testing::Test {
 protected:
  PhysicalGlobeInput newReader() {
    return PhysicalGlobeInput(watched, [this](bool down) { edges.push_back(down); });
  }
  // Writes a key and waits until the reader has had it.
  void key(std::uint32_t device, std::uint16_t code, std::int32_t value) {
    const int before = watched.values;
    input.key(device, code, value);
    ASSERT_TRUE(runMainLoopUntil([&] { return watched.values > before; }));
  }

  std::unique_ptr<platform::MainLoop> loop = platform::newGlibMainLoop();
  platform::testing::EmulatedInput input;
  platform::EvdevInputDevices devices{*loop, input.sysClassInput(), input.devInput()};
  WatchedDevices watched{devices};
  std::vector<bool> edges;
};

TEST_F(GlobeInput, OneKeyboardPressAndRelease) {
  input.addDevice(3, otherVendor, 0x0250, {KEY_ESC, KEY_A, KEY_FN});
  PhysicalGlobeInput reader = newReader();
  ASSERT_TRUE(reader.start());
  EXPECT_FALSE(reader.needsPermission());

  key(3, KEY_FN, 1);
  EXPECT_EQ(edges, (std::vector<bool>{true}));
  key(3, KEY_FN, 2);  // auto-repeat
  key(3, KEY_FN, 1);
  EXPECT_EQ(edges, (std::vector<bool>{true}));
  key(3, KEY_FN, 0);
  EXPECT_EQ(edges, (std::vector<bool>{true, false}));
  reader.stop();
}

TEST_F(GlobeInput, TwoKeyboardsOverlappingGiveOneEdgeEachWay) {
  input.addDevice(3, otherVendor, 0x0250, {KEY_A, KEY_FN});
  input.addDevice(7, 0x046D, 0xC33F, {KEY_VOLUMEUP, KEY_KBD_LAYOUT_NEXT});
  PhysicalGlobeInput reader = newReader();
  ASSERT_TRUE(reader.start());
  EXPECT_EQ(watched.opened, (std::set<std::uint32_t>{3, 7}));

  key(3, KEY_FN, 1);
  key(7, KEY_KBD_LAYOUT_NEXT, 1);
  key(3, KEY_FN, 0);
  EXPECT_EQ(edges, (std::vector<bool>{true}));
  key(7, KEY_KBD_LAYOUT_NEXT, 0);
  EXPECT_EQ(edges, (std::vector<bool>{true, false}));
  reader.stop();
}

TEST_F(GlobeInput, ProductKeyboardIsNeverOpened) {
  input.addDevice(1, productVendor, productId, {KEY_A, KEY_FN, KEY_KBD_LAYOUT_NEXT});
  {
    PhysicalGlobeInput reader = newReader();
    EXPECT_FALSE(reader.start());
    EXPECT_FALSE(reader.needsPermission());
  }
  // The same maker's other products are not excluded.
  input.addDevice(2, productVendor, 0xDFA0, {KEY_FN});
  PhysicalGlobeInput reader = newReader();
  EXPECT_TRUE(reader.start());
  EXPECT_EQ(watched.opened, (std::set<std::uint32_t>{2}));
  reader.stop();
}

TEST_F(GlobeInput, NoQualifyingKeyboard) {
  input.addDevice(2, 0x046D, 0xC31C, {KEY_ESC, KEY_A, KEY_B, KEY_LEFTCTRL});
  PhysicalGlobeInput reader = newReader();
  EXPECT_FALSE(reader.start());
  EXPECT_FALSE(reader.needsPermission());
  EXPECT_TRUE(watched.opened.empty());
}

TEST_F(GlobeInput, KeyboardThatCannotBeReadAsksForPermission) {
  input.addDevice(4, otherVendor, 0x0250, {KEY_A, KEY_FN});
  input.denyReading(4);
  // Root reads any file, so the reader runs in a child that has given up
  // root; an unprivileged user is denied by the file mode alone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    PhysicalGlobeInput reader(devices, [](bool) {});
    const bool started = reader.start();
    _exit((started ? 1 : 0) | (reader.needsPermission() ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "want start() false and needsPermission true";
}

TEST_F(GlobeInput, MissingNodeIsSkippedWithoutAskingForPermission) {
  input.addDevice(4, otherVendor, 0x0250, {KEY_FN});
  std::filesystem::remove(input.devInput() / "event4");
  PhysicalGlobeInput reader = newReader();
  EXPECT_FALSE(reader.start());
  EXPECT_FALSE(reader.needsPermission());
}

TEST_F(GlobeInput, LetterOnTheSameKeyboardIsIgnored) {
  input.addDevice(3, otherVendor, 0x0250, {KEY_A, KEY_FN});
  PhysicalGlobeInput reader = newReader();
  ASSERT_TRUE(reader.start());
  input.key(3, KEY_A, 1);
  key(3, KEY_FN, 1);
  EXPECT_EQ(edges, (std::vector<bool>{true}));
  // Were the letter held too, releasing Fn would give no edge.
  key(3, KEY_FN, 0);
  EXPECT_EQ(edges, (std::vector<bool>{true, false}));
  reader.stop();
}

TEST_F(GlobeInput, StopWhileDownReportsNothingAndTheNextReaderStartsEmpty) {
  input.addDevice(3, otherVendor, 0x0250, {KEY_FN});
  {
    PhysicalGlobeInput reader = newReader();
    ASSERT_TRUE(reader.start());
    key(3, KEY_FN, 1);
    reader.stop();
    EXPECT_EQ(edges, (std::vector<bool>{true}));
  }
  edges.clear();
  PhysicalGlobeInput next = newReader();
  ASSERT_TRUE(next.start());
  key(3, KEY_FN, 0);
  EXPECT_TRUE(edges.empty());
  key(3, KEY_FN, 1);
  EXPECT_EQ(edges, (std::vector<bool>{true}));
  next.stop();
}

TEST_F(GlobeInput, UnpluggedKeyboardKeepsItsKeyUntilStop) {
  input.addDevice(3, otherVendor, 0x0250, {KEY_FN});
  input.addDevice(5, otherVendor, 0x0251, {KEY_FN});
  PhysicalGlobeInput reader = newReader();
  ASSERT_TRUE(reader.start());
  key(3, KEY_FN, 1);
  input.unplug(3);
  // The ended node is no longer watched; were it, it would be ready forever.
  EXPECT_TRUE(platform::testing::runMainLoopUntilIdle());
  // The second keyboard's Globe key comes and goes while the first still
  // counts as down: no edge either way.
  key(5, KEY_FN, 1);
  key(5, KEY_FN, 0);
  EXPECT_EQ(edges, (std::vector<bool>{true}));
  reader.stop();
}

}  // namespace
}  // namespace velto::capture
