// The keyboard source on the simulated keyboard's evdev nodes in a umockdev
// test bed: libudev's enumeration and monitor, libevdev's reads and grabs,
// through the same preload a real run would not need.
#include "platform/linux/udev_keyboard_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "keys/qmk_keycodes.h"
#include "platform/linux/poll_main_loop.h"
#include "platform/linux/uinput_keyboard.h"
#include "platform/unique_fd.h"
#include "sim/bus.h"
#include "sim/umockdev/testbed.h"

namespace velto::platform::linux_live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Key {
  std::uint32_t node;
  std::uint16_t code;
  std::int32_t value;
  bool operator==(const Key&) const = default;
};

class KeyboardSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velto-source-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    source.reset();
    testbed.reset();
    fs::remove_all(root);
  }

  void show(std::vector<sim::KeyboardOptions> keyboards) {
    bus = std::make_unique<sim::Bus>(sim::Bus::create(root / "bus", keyboards));
    testbed = std::make_unique<sim::umockdev::Testbed>(root / "bus");
  }
  void start() {
    source = newUdevKeyboardSource(*loop, 0x342D, 0xE58F);
    source->start({
        [this](const KeyboardNode& node) { nodes[node.id] = node; },
        [this](std::uint32_t node, GrabState state, const std::string& detail) {
          grabs[node] = state;
          details[node] = detail;
        },
        [this](std::uint32_t node, std::uint16_t code, std::int32_t value) { keys.push_back({node, code, value}); },
        [this](std::uint32_t node) {
          gone.insert(node);
          nodes.erase(node);
        },
    });
  }
  // Runs the loop until `done` holds, looking every few milliseconds; false
  // when it still does not after `limit`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    if (done()) return true;
    bool met = false;
    const auto look = loop->repeatEvery(5ms, [&] {
      if ((met = done())) loop->quit();
    });
    const auto dog = loop->postAfter(limit, [this] { loop->quit(); });
    loop->run();
    loop->cancel(look);
    loop->cancel(dog);
    return met || done();
  }
  // Lets the loop run for a while with nothing awaited.
  void runFor(std::chrono::milliseconds time) {
    const auto dog = loop->postAfter(time, [this] { loop->quit(); });
    loop->run();
    loop->cancel(dog);
  }

  std::size_t count(GrabState state) const {
    std::size_t n = 0;
    for (const auto& [id, node] : nodes) n += grabs.count(id) && grabs.at(id) == state;
    return n;
  }
  // The node the source reports for the bed's node of this kind, 0 for none.
  std::uint32_t idOf(const std::string& kind, std::size_t which = 0) const {
    std::vector<std::string> devnodes;
    for (const auto& n : testbed->nodes())
      if (n.kind == kind && n.present) devnodes.push_back(n.devnode);
    if (which >= devnodes.size()) return 0;
    for (const auto& [id, node] : nodes)
      if (node.devnode == devnodes[which]) return id;
    return 0;
  }
  std::vector<std::string> present(const std::string& kind) const {
    std::vector<std::string> found;
    for (const auto& n : testbed->nodes())
      if (n.kind == kind && n.present) found.push_back(n.devnode);
    return found;
  }
  bool grabbedOnBed(const std::string& devnode) const {
    for (const auto& n : testbed->nodes())
      if (n.devnode == devnode) return n.grabbed;
    return false;
  }
  // The Linux code the keyboard sends for its key at (row, column).
  std::uint16_t codeAt(int row, int column) const {
    const sim::Bytes keymap = bus->keymap();
    const std::size_t at = static_cast<std::size_t>(12 * row + 2 * column);
    return keys::linuxCodeOfQmk(static_cast<std::uint16_t>(keymap[at] << 8 | keymap[at + 1])).value_or(0);
  }
  std::vector<Key> keysOf(std::uint32_t node) const {
    std::vector<Key> of;
    for (const Key& k : keys)
      if (k.node == node) of.push_back(k);
    return of;
  }

  fs::path root;
  std::unique_ptr<sim::Bus> bus;
  std::unique_ptr<sim::umockdev::Testbed> testbed;
  std::unique_ptr<MainLoop> loop = newPollMainLoop();
  std::unique_ptr<KeyboardSource> source;
  std::map<std::uint32_t, KeyboardNode> nodes;
  std::map<std::uint32_t, GrabState> grabs;
  std::map<std::uint32_t, std::string> details;
  std::vector<Key> keys;
  std::set<std::uint32_t> gone;
};

sim::KeyboardOptions onPort(std::uint8_t port) {
  sim::KeyboardOptions k;
  k.ports = {port};
  return k;
}

TEST_F(KeyboardSourceTest, EveryNodeOfTwoKeyboardsGrabbedWithItsKeyboardAndRawHid) {
  show({onPort(1), onPort(2)});
  start();
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 4; }));
  EXPECT_EQ(nodes.size(), 4u);
  std::set<std::string> keyboards, hidraws;
  for (const auto& [id, node] : nodes) {
    keyboards.insert(node.keyboard);
    hidraws.insert(node.hidraw);
    EXPECT_TRUE(grabbedOnBed(node.devnode)) << node.devnode;
    EXPECT_NE(node.name, "");
  }
  EXPECT_EQ(keyboards.size(), 2u);
  const std::vector<std::string> raw = present("hidraw raw");
  EXPECT_EQ(hidraws, std::set<std::string>(raw.begin(), raw.end()));
  for (const std::string& k : keyboards) EXPECT_EQ(k.rfind("/sys/devices/", 0), 0u) << k;
}

TEST_F(KeyboardSourceTest, GrabWaitsUntilNoKeyIsDownAndOnlyThenTakesKeys) {
  show({{}});
  ASSERT_TRUE(bus->press(0, 0));
  testbed->sync();
  start();
  const std::uint32_t keysNode = idOf("evdev keys");
  ASSERT_NE(keysNode, 0u);
  ASSERT_TRUE(runUntil([&] { return grabs.count(keysNode) > 0; }));
  EXPECT_EQ(grabs[keysNode], GrabState::waiting);
  EXPECT_FALSE(grabbedOnBed(nodes[keysNode].devnode));

  // Keys pressed meanwhile reach the system as before, not the runtime.
  ASSERT_TRUE(bus->press(0, 1));
  ASSERT_TRUE(bus->release(0, 1));
  runFor(100ms);
  EXPECT_EQ(grabs[keysNode], GrabState::waiting);
  ASSERT_TRUE(bus->release(0, 0));
  ASSERT_TRUE(runUntil([&] { return grabs[keysNode] == GrabState::grabbed; }));
  EXPECT_TRUE(grabbedOnBed(nodes[keysNode].devnode));
  EXPECT_TRUE(keysOf(keysNode).empty());

  ASSERT_TRUE(bus->press(0, 2));
  ASSERT_TRUE(runUntil([&] { return !keysOf(keysNode).empty(); }));
  EXPECT_EQ(keysOf(keysNode), (std::vector<Key>{{keysNode, codeAt(0, 2), 1}}));
}

// A key pressed just before the grab took hold went to the system too: the
// grab lets go again, so that key's release reaches the system as well, and
// the runtime never sees half of it.
TEST_F(KeyboardSourceTest, AKeyPressedAsTheGrabTakesHoldStaysTheSystems) {
  show({{}});
  ASSERT_TRUE(bus->press(0, 0));
  testbed->sync();
  const std::string keysDevnode = present("evdev keys").at(0);
  UniqueFd system(::open(keysDevnode.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(system.get(), 0);
  start();
  const std::uint32_t keysNode = idOf("evdev keys");
  ASSERT_TRUE(runUntil([&] { return grabs.count(keysNode) && grabs[keysNode] == GrabState::waiting; }));
  // Both reach the node before the source reads either.
  ASSERT_TRUE(bus->release(0, 0));
  ASSERT_TRUE(bus->press(0, 1));
  testbed->sync();
  runFor(100ms);
  EXPECT_EQ(grabs[keysNode], GrabState::waiting);
  ASSERT_TRUE(bus->release(0, 1));
  ASSERT_TRUE(runUntil([&] { return grabs[keysNode] == GrabState::grabbed; }));
  EXPECT_TRUE(keysOf(keysNode).empty());
  std::vector<std::pair<int, int>> seen;  // the system's view of the second key
  input_event e[64];
  for (ssize_t n = ::read(system.get(), e, sizeof e); n > 0; n = ::read(system.get(), e, sizeof e))
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof e[0]); ++i)
      if (e[i].type == EV_KEY && e[i].code == codeAt(0, 1)) seen.emplace_back(e[i].code, e[i].value);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{codeAt(0, 1), 1}, {codeAt(0, 1), 0}}));
}

TEST_F(KeyboardSourceTest, SecondGrabberGetsBusyOnceAndTheNodeIsTakenWhenItReturns) {
  show({{}});
  const std::string keysDevnode = present("evdev keys").at(0);
  UniqueFd other(::open(keysDevnode.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  ASSERT_EQ(::ioctl(other.get(), EVIOCGRAB, 1), 0);
  start();
  const std::uint32_t keysNode = idOf("evdev keys");
  ASSERT_TRUE(runUntil([&] { return grabs.count(keysNode) && grabs[keysNode] == GrabState::busy; }));
  EXPECT_NE(details[keysNode].find("EBUSY"), std::string::npos) << details[keysNode];
  EXPECT_EQ(grabs[idOf("evdev consumer")], GrabState::grabbed);
  // No loop of retries: one open of our own, and it is closed again.
  runFor(200ms);
  int opens = 0, openNow = 0;
  for (const auto& n : testbed->nodes())
    if (n.devnode == keysDevnode) opens = n.opens, openNow = n.openNow;
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(openNow, 1);
  // The other program lets go; resuming tries again.
  other.close();
  source->suspend(true);
  source->suspend(false);
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }));
}

TEST_F(KeyboardSourceTest, UnplugMidPressIsGoneAndReplugIsTakenAgain) {
  show({{}});
  start();
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }));
  const std::uint32_t keysNode = idOf("evdev keys");
  ASSERT_TRUE(bus->press(1, 0));
  ASSERT_TRUE(runUntil([&] { return !keysOf(keysNode).empty(); }));
  const auto before = nodes;
  bus->unplug();
  ASSERT_TRUE(runUntil([&] { return gone.size() == 2; }, 1s));
  for (const auto& [id, node] : before) EXPECT_TRUE(gone.count(id)) << node.devnode;
  EXPECT_EQ(keysOf(keysNode).size(), 1u) << "no release of its own";

  bus->plug();
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }, 1s));
  for (const auto& [id, node] : nodes) EXPECT_FALSE(before.count(id)) << "ids are never reused";
}

TEST_F(KeyboardSourceTest, PluggedInAfterTheStart) {
  sim::KeyboardOptions later;
  later.plugged = false;
  show({later});
  start();
  runFor(50ms);
  EXPECT_TRUE(nodes.empty());
  bus->plug();
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }, 1s));
  for (const auto& [id, node] : nodes) EXPECT_EQ(node.hidraw, present("hidraw raw").at(0));
}

// More events than a reader's queue holds, while the loop is busy elsewhere:
// the source catches up from the device's state, as ups and downs.
TEST_F(KeyboardSourceTest, LostSyncIsCaughtUpAsUpsAndDowns) {
  show({{}});
  start();
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }));
  const std::uint32_t keysNode = idOf("evdev keys");
  ASSERT_TRUE(bus->press(0, 5));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(bus->press(0, 4));
    ASSERT_TRUE(bus->release(0, 4));
  }
  ASSERT_TRUE(bus->press(1, 1));
  ASSERT_TRUE(bus->release(0, 5));
  testbed->sync();
  ASSERT_TRUE(runUntil([&] {
    std::map<std::uint16_t, bool> down;
    for (const Key& k : keysOf(keysNode)) down[k.code] = k.value != 0;
    return down[codeAt(1, 1)] && !down[codeAt(0, 5)] && !down[codeAt(0, 4)];
  }));
  // Fewer events than were sent: some were lost and made up for.
  EXPECT_LT(keysOf(keysNode).size(), 83u);
}

TEST_F(KeyboardSourceTest, SuspendLetsEveryNodeGoUntilResumed) {
  show({{}});
  start();
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }));
  source->suspend(true);
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_TRUE(nodes.empty());
  runFor(50ms);
  for (const auto& n : testbed->nodes()) {
    if (n.kind.rfind("evdev", 0) != 0 || !n.present) continue;
    EXPECT_FALSE(n.grabbed) << n.devnode;
    EXPECT_EQ(n.openNow, 0) << n.devnode;
  }
  bus->unplug();
  bus->plug();
  runFor(100ms);
  EXPECT_TRUE(nodes.empty()) << "nothing opened while suspended";
  source->suspend(false);
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }));
}

// The runtime's own output is a keyboard too, on the same bus of devices:
// listing it would have the runtime read back what it writes.
TEST_F(KeyboardSourceTest, TheRuntimesOwnKeyboardIsNeverListed) {
  show({{}});
  std::string error;
  auto before = newUinputKeyboard(error);
  ASSERT_TRUE(before) << error;
  start();
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2; }));
  auto after = newUinputKeyboard(error);  // appears while the source follows hotplug
  ASSERT_TRUE(after) << error;
  const std::vector<std::string> own = present("evdev uinput");
  ASSERT_EQ(own.size(), 2u);
  bus->unplug();
  bus->plug();  // a later keyboard event, so the monitor has surely passed the uinput ones
  ASSERT_TRUE(runUntil([&] { return count(GrabState::grabbed) == 2 && gone.size() == 2; }, 2s));
  for (const auto& [id, node] : nodes) {
    EXPECT_NE(node.devnode, own[0]);
    EXPECT_NE(node.devnode, own[1]);
  }
  for (const std::string& devnode : own) EXPECT_FALSE(grabbedOnBed(devnode)) << devnode;
}

}  // namespace
}  // namespace velto::platform::linux_live
