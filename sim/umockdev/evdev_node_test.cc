// The keyboard's event nodes as libevdev and libudev see them: what they
// are, who gets the keys, the grab, and the cable coming out and going in.
#include <gtest/gtest.h>
#include <libudev.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstdio>

#include "sim/umockdev/input_world.h"

namespace velto::sim::umockdev::testing {
namespace {

using Events = std::vector<Event>;

// Owns only the libevdev handle, not the descriptor, so the Reader must be declared first and
// outlive it. When libevdev cannot read the node, dev stays null, which the test asserts on and
// libevdev_free accepts.
struct Evdev {
  explicit Evdev(int fd) {
    if (libevdev_new_from_fd(fd, &dev) != 0) dev = nullptr;
  }
  ~Evdev() { libevdev_free(dev); }
  libevdev* dev = nullptr;
};

// Looks the name up first as a udev property, then as a sysfs attribute, so one helper serves both
// "ID_INPUT_KEY" and "capabilities/ev". With `parent` it asks the inputN device above the event
// node. The result is "(none)" when neither has the name and empty when the node itself cannot be
// stat'ed.
std::string property(const std::string& devnode, const char* name, bool parent = false) {
  udev* context = udev_new();
  struct stat st{};
  std::string value;
  if (::stat(devnode.c_str(), &st) == 0) {
    udev_device* d = udev_device_new_from_devnum(context, 'c', st.st_rdev);
    // The parent is borrowed from its child and goes away with it, so only `d` is unreferenced
    // below.
    udev_device* of = d && parent ? udev_device_get_parent(d) : d;
    const char* v = of ? udev_device_get_property_value(of, name) : nullptr;
    if (!v && of) v = udev_device_get_sysattr_value(of, name);
    // The string belongs to the udev device, so it is copied before the device is released.
    value = v ? v : "(none)";
    if (d) udev_device_unref(d);
  }
  udev_unref(context);
  return value;
}

// Each test gets a fresh world, so a grab or an unplug cannot leak into the next one. Readers are
// locals of the test body and close before the world is torn down.
class EvdevNodes : public ::testing::Test {
 protected:
  InputWorld world;
};

TEST_F(EvdevNodes, TwoDevicesAsTheKernelMakesThemForTheKeyboardInterface) {
  const std::string keys = world.node("evdev keys"), consumer = world.node("evdev consumer");
  ASSERT_NE(keys, "");
  ASSERT_NE(consumer, "");
  Reader k(keys), c(consumer);
  Evdev kd(k.fd()), cd(c.fd());
  ASSERT_TRUE(kd.dev && cd.dev);
  EXPECT_STREQ(libevdev_get_name(kd.dev), "Velto Velto Keyboard");
  EXPECT_STREQ(libevdev_get_name(cd.dev), "Velto Velto Consumer Control");
  EXPECT_STREQ(libevdev_get_phys(kd.dev), "usb-0000:00:14.0-1/input0");
  EXPECT_STREQ(libevdev_get_uniq(kd.dev), "R63-1");
  EXPECT_EQ(libevdev_get_id_bustype(kd.dev), BUS_USB);
  EXPECT_EQ(libevdev_get_id_vendor(kd.dev), 0x342D);
  EXPECT_EQ(libevdev_get_id_product(cd.dev), 0xE58F);
  EXPECT_EQ(libevdev_get_driver_version(kd.dev), EV_VERSION);
  EXPECT_TRUE(libevdev_has_event_code(kd.dev, EV_KEY, KEY_E));
  EXPECT_TRUE(libevdev_has_event_code(kd.dev, EV_KEY, KEY_LEFTCTRL));
  EXPECT_TRUE(libevdev_has_event_code(kd.dev, EV_LED, LED_CAPSL));
  EXPECT_TRUE(libevdev_has_event_code(kd.dev, EV_MSC, MSC_SCAN));
  EXPECT_FALSE(libevdev_has_event_code(kd.dev, EV_KEY, KEY_FASTFORWARD)) << "a consumer key only";
  EXPECT_TRUE(libevdev_has_event_type(kd.dev, EV_REP));
  int delay = 0, period = 0;
  EXPECT_EQ(libevdev_get_repeat(kd.dev, &delay, &period), 0);
  // 250 ms and 33 ms are the input core's default soft repeat settings.
  EXPECT_EQ(delay, 250);
  EXPECT_EQ(period, 33);
  EXPECT_TRUE(libevdev_has_event_code(cd.dev, EV_KEY, KEY_VOLUMEDOWN));
  EXPECT_TRUE(libevdev_has_event_code(cd.dev, EV_KEY, KEY_FASTFORWARD));
  EXPECT_FALSE(libevdev_has_event_code(cd.dev, EV_KEY, KEY_A));
  EXPECT_FALSE(libevdev_has_event_type(cd.dev, EV_REP));

  // What udev rules and a libudev enumeration match on.
  EXPECT_EQ(property(keys, "ID_INPUT_KEYBOARD"), "1");
  EXPECT_EQ(property(consumer, "ID_INPUT_KEYBOARD"), "(none)");
  EXPECT_EQ(property(consumer, "ID_INPUT_KEY"), "1");
  EXPECT_EQ(property(keys, "ID_VENDOR_ID"), "342d");
  EXPECT_EQ(property(keys, "ID_MODEL_ID"), "e58f");
  // "/dev/input/event" is 16 characters long, so substr(16) leaves the number: event7 must have
  // minor 64 + 7 = 71.
  EXPECT_EQ(property(keys, "MINOR"), std::to_string(64 + std::stoi(keys.substr(16))));
  // One hex bit per event type: SYN (0), KEY (1) and MSC (4) make 13, and LED (17) and REP (20)
  // add 120000. The consumer node has only the first three.
  EXPECT_EQ(property(keys, "capabilities/ev", true), "120013");
  EXPECT_EQ(property(consumer, "capabilities/ev", true), "13");
  EXPECT_EQ(property(keys, "id/vendor", true), "342d");
  EXPECT_EQ(property(keys, "name", true), "Velto Velto Keyboard");
}

TEST_F(EvdevNodes, EveryReaderGetsEveryKeyAndTheStateFollows) {
  Reader first(world.node("evdev keys")), second(world.node("evdev keys"));
  ASSERT_TRUE(world.bus().press(0, 3));  // k3: E
  world.testbed().sync();
  // The packet's scan code is page and usage together: 0x07 << 16 | 0x08 = 0x70008.
  EXPECT_EQ(first.events(), keyPacket(0x08, KEY_E, 1));
  EXPECT_EQ(second.events(), keyPacket(0x08, KEY_E, 1));
  unsigned char state[KEY_MAX / 8 + 1] = {};
  // EVIOCGKEY returns the number of bytes it copied, so success is any value from 0 up. KEY_E is
  // 18, found in byte 2 under mask 1 << 2.
  ASSERT_GE(::ioctl(first.fd(), EVIOCGKEY(sizeof state), state), 0);
  EXPECT_TRUE(state[KEY_E / 8] & (1 << (KEY_E % 8)));
  world.bus().release(0, 3);
  world.testbed().sync();
  EXPECT_EQ(first.events(), keyPacket(0x08, KEY_E, 0));
  EXPECT_EQ(second.events(), keyPacket(0x08, KEY_E, 0));
  ASSERT_GE(::ioctl(first.fd(), EVIOCGKEY(sizeof state), state), 0);
  EXPECT_FALSE(state[KEY_E / 8] & (1 << (KEY_E % 8)));

  // A reader that falls behind loses its queue, told by SYN_DROPPED.
  for (int i = 0; i < 12; ++i) {
    // Twelve taps make 24 packets of three events, 72 in all, and neither reader takes any of them
    // meanwhile.
    world.bus().press(1, 0);
    world.bus().release(1, 0);
  }
  world.testbed().sync();
  Events behind = first.events();
  ASSERT_FALSE(behind.empty());
  // The marker has to come before whatever is still queued, so that a reader knows its key state
  // is stale before it uses the next event.
  EXPECT_EQ(behind.front(), (Event{EV_SYN, SYN_DROPPED, 0}));
  EXPECT_LT(behind.size(), 64u);
}

// The input core's soft repeat: the last key pressed, while it is held.
TEST_F(EvdevNodes, AHeldKeyRepeats) {
  Reader reader(world.node("evdev keys"));
  const unsigned fast[2] = {40, 20};  // delay, period
  ASSERT_EQ(::ioctl(reader.fd(), EVIOCSREP, fast), 0);
  world.bus().press(0, 3);
  world.testbed().sync();
  // With a first repeat after 40 ms and one each 20 ms from then on, a hold of 110 ms has room for
  // about four repeats. The test asks for only two, which leaves slack for late timers.
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  world.bus().release(0, 3);
  world.testbed().sync();
  // Reader drops repeats unless its last argument is true.
  const Events got = reader.events(std::chrono::milliseconds(100), std::chrono::milliseconds(1000), true);
  const Events press = keyPacket(0x08, KEY_E, 1), release = keyPacket(0x08, KEY_E, 0);
  ASSERT_GE(got.size(), press.size() + 4 + release.size());
  EXPECT_EQ(Events(got.begin(), got.begin() + 3), press);
  EXPECT_EQ(Events(got.end() - 3, got.end()), release) << "nothing repeats after the release";
  // A repeat has no scan code, so it is two events where a press or release is three. Its
  // SYN_REPORT carries the value 1, which tells it from an ordinary packet's 0.
  for (auto e = got.begin() + 3; e != got.end() - 3; e += 2) {
    EXPECT_EQ(*e, (Event{EV_KEY, KEY_E, 2}));
    EXPECT_EQ(*(e + 1), (Event{EV_SYN, SYN_REPORT, 1}));
  }
}

TEST_F(EvdevNodes, TheGrabHidesKeysFromOtherReaders) {
  const std::string node = world.node("evdev keys");
  Reader holder(node), other(node);
  ASSERT_EQ(::ioctl(holder.fd(), EVIOCGRAB, 1), 0);
  errno = 0;
  EXPECT_EQ(::ioctl(other.fd(), EVIOCGRAB, 1), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(::ioctl(other.fd(), EVIOCGRAB, 0), -1);
  EXPECT_EQ(errno, EINVAL) << "only the holder lets go";
  EXPECT_EQ(::ioctl(holder.fd(), EVIOCGRAB, 1), -1) << "the kernel refuses a second grab by the holder too";
  // The test bed's own report must show the grab as well, not just the ioctl results.
  bool reported = false;
  for (const NodeReport& n : world.testbed().nodes()) reported = reported || (n.devnode == node && n.grabbed);
  EXPECT_TRUE(reported);

  world.bus().press(1, 0);  // k5: left control
  world.testbed().sync();
  EXPECT_EQ(holder.events(), keyPacket(0xE0, KEY_LEFTCTRL, 1));
  // The holder's event can wake this reader too, as readiness is shared by the node; events() then
  // meets EAGAIN and returns nothing.
  EXPECT_EQ(other.events(), Events{});

  holder.close();  // closing lets go of the grab
  EXPECT_EQ(::ioctl(other.fd(), EVIOCGRAB, 1), 0);
  EXPECT_EQ(::ioctl(other.fd(), EVIOCGRAB, 0), 0);
}

TEST_F(EvdevNodes, UnplugHangsUpAndReplugShowsFreshNodes) {
  const std::string before = world.node("evdev keys");
  Reader reader(before);
  world.bus().unplug();
  world.testbed().sync();
  // This call has to come first: error() and revents() hold what its last read and poll left. The
  // poll result is stored before the read fails, so both can be checked.
  EXPECT_EQ(reader.events(), Events{});
  EXPECT_EQ(reader.error(), ENODEV);
  EXPECT_TRUE(reader.revents() & POLLHUP);
  EXPECT_EQ(world.node("evdev keys"), "");
  EXPECT_LT(::open(before.c_str(), O_RDONLY | O_NONBLOCK), 0) << "the old node is gone";

  world.bus().plug();
  world.testbed().sync();
  const std::string after = world.node("evdev keys");
  ASSERT_NE(after, "");
  // The event number must change on replug, so that a path kept from before cannot lead to the new
  // device.
  EXPECT_NE(after, before);
  Reader again(after);
  world.bus().press(0, 1);  // k1: Q
  world.testbed().sync();
  EXPECT_EQ(again.events(), keyPacket(0x14, KEY_Q, 1));
}

// A session leader that made the node its controlling terminal must not get
// the SIGHUP a hung-up terminal sends: it hears of the unplug by ENODEV.
TEST_F(EvdevNodes, UnplugSparesASessionThatOwnsTheNode) {
  // `in` feeds the child's standard input and `out` carries its standard output back.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string node = world.node("evdev keys");
  char* argv[] = {const_cast<char*>(VELTO_SESSION_READER), const_cast<char*>(node.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, VELTO_SESSION_READER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The stream takes over out[0], and fclose closes it. With the parent's copy of out[1] closed,
  // fgets sees end of file if the child dies, instead of waiting for good.
  FILE* from = ::fdopen(out[0], "r");
  char line[64] = {};
  // Waiting for this line puts the unplug after the child's report that it is ready. The newline
  // written later follows the unplug in the same way, and only then is the result line read.
  ASSERT_TRUE(std::fgets(line, sizeof line, from));
  EXPECT_STRNE(line, "ready 0\n") << "the node became the session's terminal";
  world.bus().unplug();
  world.testbed().sync();
  ASSERT_EQ(::write(in[1], "\n", 1), 1);
  ::close(in[1]);
  ASSERT_TRUE(std::fgets(line, sizeof line, from));
  int revents = 0, error = 0;
  ASSERT_EQ(std::sscanf(line, "%d %d", &revents, &error), 2) << line;
  EXPECT_TRUE(revents & POLLIN);
  EXPECT_EQ(error, ENODEV);
  std::fclose(from);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A SIGHUP that killed the child would fail WIFEXITED, and the message then shows the signal
  // number, or -1 when there was none.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
}

// velto-sim in another process presses the controls by their catalog names.
TEST_F(EvdevNodes, VeltoSimControlsReachTheirNodes) {
  Reader keys(world.node("evdev keys")), consumer(world.node("evdev consumer"));
  const std::string sim = std::string(VELTO_SIM_COMMAND) + " ";
  ASSERT_EQ(std::system((sim + "press " + world.busDir().string() + " k3").c_str()), 0);
  EXPECT_EQ(keys.events(), keyPacket(0x08, KEY_E, 1));
  ASSERT_EQ(std::system((sim + "turn " + world.busDir().string() + " knob left").c_str()), 0);
  // One step of the knob is a full tap, so the press and release packets are joined. Page 0x0C
  // with usage 0xEA gives the scan code 0xC00EA.
  Events turn = keyPacket(0xEA, KEY_VOLUMEDOWN, 1, 0x0C);
  for (const Event& e : keyPacket(0xEA, KEY_VOLUMEDOWN, 0, 0x0C)) turn.push_back(e);
  EXPECT_EQ(consumer.events(), turn);
  // k3 was pressed and not released, so soft repeats may still arrive here. events() filters them
  // out, and anything else on the keys node would be a leak from the knob.
  EXPECT_EQ(keys.events(std::chrono::milliseconds(20)), Events{});
}

}  // namespace
}  // namespace velto::sim::umockdev::testing
