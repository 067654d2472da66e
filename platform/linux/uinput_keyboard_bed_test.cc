// The uinput keyboard through the system's libevdev on the test bed's
// /dev/uinput, which answers as the kernel's and records what is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/uinput_keyboard.h"
#include "platform/unique_fd.h"
#include "sim/bus.h"
#include "sim/umockdev/testbed.h"

namespace velto::platform::linux_live {
namespace {

namespace fs = std::filesystem;

class UinputKeyboardBed : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velto-uinput-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    sim::KeyboardOptions away;
    away.plugged = false;  // the bed needs a keyboard; this one stays out of the way
    sim::Bus::create(root / "bus", {away});
    testbed = std::make_unique<sim::umockdev::Testbed>(root / "bus");
  }
  void TearDown() override {
    testbed.reset();
    fs::remove_all(root);
  }
  std::string outputNode() const {
    for (const auto& n : testbed->nodes())
      if (n.kind == "evdev uinput" && n.present) return n.devnode;
    return {};
  }
  // What was written to the device, as (type, code, value).
  std::vector<std::tuple<int, int, int>> written() const {
    std::vector<std::tuple<int, int, int>> events;
    for (const auto& e : testbed->uinputEvents()) {
      EXPECT_EQ(e.name, kVirtualKeyboardName);
      events.emplace_back(e.type, e.code, e.value);
    }
    return events;
  }

  fs::path root;
  std::unique_ptr<sim::umockdev::Testbed> testbed;
};

TEST_F(UinputKeyboardBed, AKeyboardWithEveryKeyAndTheKernelsRepeat) {
  std::string error;
  auto keyboard = newUinputKeyboard(error);
  ASSERT_TRUE(keyboard) << error;
  EXPECT_EQ(keyboard->kind(), "uinput");
  const std::string node = outputNode();
  ASSERT_NE(node, "");
  UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  libevdev* dev = nullptr;
  ASSERT_EQ(libevdev_new_from_fd(fd.get(), &dev), 0);
  EXPECT_STREQ(libevdev_get_name(dev), kVirtualKeyboardName);
  EXPECT_EQ(libevdev_get_id_bustype(dev), BUS_VIRTUAL);
  EXPECT_TRUE(libevdev_has_event_type(dev, EV_REP));
  for (unsigned code : {KEY_ESC, KEY_A, KEY_LEFTMETA, KEY_F24, KEY_VOLUMEUP, KEY_PLAYPAUSE, KEY_NEXTSONG, KEY_MICMUTE})
    EXPECT_TRUE(libevdev_has_event_code(dev, EV_KEY, code)) << code;
  EXPECT_FALSE(libevdev_has_event_code(dev, EV_KEY, BTN_LEFT));
  libevdev_free(dev);
}

TEST_F(UinputKeyboardBed, WritesKeysAndSyncsAndReleasesWhatIsLeftDownWhenItGoes) {
  std::string error;
  auto keyboard = newUinputKeyboard(error);
  ASSERT_TRUE(keyboard) << error;
  EXPECT_TRUE(keyboard->key(KEY_LEFTCTRL, true));
  EXPECT_TRUE(keyboard->key(KEY_C, true));
  EXPECT_TRUE(keyboard->sync());
  EXPECT_TRUE(keyboard->key(KEY_C, false));
  EXPECT_TRUE(keyboard->sync());
  EXPECT_FALSE(keyboard->key(0, true));
  EXPECT_FALSE(keyboard->key(256, true));
  keyboard.reset();  // Control is still down
  using E = std::tuple<int, int, int>;
  EXPECT_EQ(written(), (std::vector<E>{{EV_KEY, KEY_LEFTCTRL, 1},
                                       {EV_KEY, KEY_C, 1},
                                       {EV_SYN, SYN_REPORT, 0},
                                       {EV_KEY, KEY_C, 0},
                                       {EV_SYN, SYN_REPORT, 0},
                                       {EV_KEY, KEY_LEFTCTRL, 0},
                                       {EV_SYN, SYN_REPORT, 0}}));
  EXPECT_EQ(outputNode(), "") << "the device went with the keyboard";
}

}  // namespace
}  // namespace velto::platform::linux_live
