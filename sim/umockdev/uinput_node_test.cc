// /dev/uinput as libevdev's uinput helper and a udev monitor meet it.
#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libudev.h>
#include <sys/ioctl.h>

#include <fstream>
#include <sstream>

#include "sim/umockdev/input_world.h"

namespace velto::sim::umockdev::testing {
namespace {

using Events = std::vector<Event>;

// The input uevents a udev monitor hears, as "ACTION SYSNAME".
class Monitor {
 public:
  // The subsystem filter goes in before receiving is enabled, as libudev wants filters in place
  // before a monitor starts to listen. The null devtype matches any input device, so inputN and
  // its eventN are both heard.
  Monitor() : udev_(udev_new()), monitor_(udev_monitor_new_from_netlink(udev_, "udev")) {
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
    udev_monitor_enable_receiving(monitor_);
  }
  ~Monitor() {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  // Gathers uevents until 200 ms pass with nothing new, so a normal call ends with that wait. What
  // it reads is consumed: a second call returns only what arrived since the first.
  std::vector<std::string> heard() {
    std::vector<std::string> out;
    pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      udev_device* d = udev_monitor_receive_device(monitor_);
      if (!d) break;
      out.push_back(std::string(udev_device_get_action(d)) + " " + udev_device_get_sysname(d));
      udev_device_unref(d);
    }
    return out;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
};

class UinputNode : public ::testing::Test {
 protected:
  InputWorld world;
};

TEST_F(UinputNode, ALibevdevDeviceIsShownAndWhatItWritesIsRecorded) {
  // Must be listening before the device is made, or the add events would be missed.
  Monitor monitor;
  libevdev* dev = libevdev_new();
  libevdev_set_name(dev, "Velto virtual keyboard");
  libevdev_enable_event_type(dev, EV_KEY);
  // KEY_B is left out here so that writing it later shows the difference between the record and
  // the event node.
  for (unsigned code : {KEY_A, KEY_LEFTSHIFT}) libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
  libevdev_enable_event_type(dev, EV_REP);
  libevdev_uinput* ui = nullptr;
  ASSERT_EQ(libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui), 0);
  const std::string syspath = libevdev_uinput_get_syspath(ui);
  ASSERT_EQ(syspath.rfind("/sys/devices/virtual/input/input", 0), 0u) << syspath;
  // For a syspath ending in "/input7", sysname is "input7" and number, past the five letters of
  // "input", is "7".
  const std::string sysname = syspath.substr(syspath.rfind('/') + 1);
  const std::string number = sysname.substr(5);
  // libevdev looks for the node's device numbers in a way umockdev's /dev
  // does not answer; the node is there all the same.
  EXPECT_EQ(libevdev_uinput_get_devnode(ui), nullptr);
  // The parent input device is announced before its event node; removal below runs the other way
  // round.
  EXPECT_EQ(monitor.heard(), (std::vector<std::string>{"add " + sysname, "add event" + number}));

  const std::string node = world.node("evdev uinput");
  ASSERT_EQ(node, "/dev/input/event" + number);
  Reader reader(node);

  {
    libevdev* shown = nullptr;
    ASSERT_EQ(libevdev_new_from_fd(reader.fd(), &shown), 0);
    EXPECT_STREQ(libevdev_get_name(shown), "Velto virtual keyboard");
    EXPECT_TRUE(libevdev_has_event_code(shown, EV_KEY, KEY_LEFTSHIFT));
    EXPECT_FALSE(libevdev_has_event_code(shown, EV_KEY, KEY_B));
    EXPECT_TRUE(libevdev_has_event_type(shown, EV_REP));
    libevdev_free(shown);
  }

  // The last two events test the filter: the device lacks KEY_B, so its press is dropped, and the
  // SYN_REPORT after it then closes an empty packet and is dropped too. Six events are recorded,
  // four reach the reader.
  const Events written = {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0},
                          {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_B, 1}, {EV_SYN, SYN_REPORT, 0}};
  for (const Event& e : written) ASSERT_EQ(libevdev_uinput_write_event(ui, e.type, e.code, e.value), 0);
  Events recorded;
  for (const UinputEvent& e : world.testbed().uinputEvents()) {
    EXPECT_EQ(e.sysname, sysname);
    EXPECT_EQ(e.name, "Velto virtual keyboard");
    recorded.push_back({e.type, e.code, e.value});
  }
  EXPECT_EQ(recorded, written) << "recorded as written";
  std::ifstream log(world.testbed().uinputLog());
  std::stringstream lines;
  lines << log.rdbuf();
  // Only the first log line is compared: type 1 is EV_KEY, code 30 is KEY_A, value 1 is a press.
  // With no newline in the log, npos + 1 wraps to 0 and the empty text fails the check.
  EXPECT_EQ(lines.str().substr(0, lines.str().find('\n') + 1), sysname + " 1 30 1\n");
  // The node passes on what the kernel would: no key the device lacks, no
  // packet left empty.
  EXPECT_EQ(reader.events(),
            (Events{{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}}));

  libevdev_uinput_destroy(ui);
  libevdev_free(dev);
  EXPECT_EQ(monitor.heard(), (std::vector<std::string>{"remove event" + number, "remove " + sysname}));
  EXPECT_EQ(world.node("evdev uinput"), "");
  // Called to make the reader read again after the removal; the events it returns are not needed,
  // only the error checked next.
  reader.events();
  EXPECT_EQ(reader.error(), ENODEV);
}

TEST_F(UinputNode, RefusesWhatTheKernelRefuses) {
  int fd = ::open("/dev/uinput", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  unsigned version = 0;
  EXPECT_EQ(::ioctl(fd, UI_GET_VERSION, &version), 0) << "a fixed-size answer is 0";
  EXPECT_EQ(version, 5u);
  // Cleared so that the ENOENT below can only come from this call.
  char name[64] = {};
  errno = 0;
  EXPECT_EQ(::ioctl(fd, UI_GET_SYSNAME(sizeof name), name), -1);
  EXPECT_EQ(errno, ENOENT) << "nothing made yet";
  EXPECT_EQ(::ioctl(fd, UI_DEV_CREATE), -1);
  EXPECT_EQ(errno, EINVAL) << "not set up";
  uinput_setup setup{};
  EXPECT_EQ(::ioctl(fd, UI_DEV_SETUP, &setup), -1);
  EXPECT_EQ(errno, EINVAL) << "no name";
  EXPECT_EQ(::ioctl(fd, UI_SET_KEYBIT, KEY_MAX + 1), -1);
  EXPECT_EQ(::ioctl(fd, UI_SET_EVBIT, EV_KEY), 0);
  EXPECT_EQ(::ioctl(fd, UI_SET_KEYBIT, KEY_Z), 0);
  std::snprintf(setup.name, sizeof setup.name, "plain");
  setup.id.bustype = BUS_VIRTUAL;
  ASSERT_EQ(::ioctl(fd, UI_DEV_SETUP, &setup), 0);
  ASSERT_EQ(::ioctl(fd, UI_DEV_CREATE), 0);
  // The sysname has no fixed length, so success returns a positive byte count instead of 0.
  EXPECT_GT(::ioctl(fd, UI_GET_SYSNAME(sizeof name), name), 0);
  EXPECT_EQ(std::string(name).rfind("input", 0), 0u);
  EXPECT_EQ(::ioctl(fd, UI_SET_KEYBIT, KEY_Y), -1);
  EXPECT_EQ(errno, EINVAL) << "too late once made";
  // One byte short of a whole input_event, which must be refused rather than taken in part.
  input_event half[1] = {};
  EXPECT_EQ(::write(fd, half, sizeof half - 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(world.node("evdev uinput"), "");
  ::close(fd);  // closing takes the device away
  // The node may still be listed when close returns, so the test polls every 5 ms for up to a
  // second; the check after the loop decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (world.node("evdev uinput") != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(world.node("evdev uinput"), "");
}

}  // namespace
}  // namespace velto::sim::umockdev::testing
