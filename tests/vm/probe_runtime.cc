// A small stand-in for velto-core's live runtime, for developing the bed and
// as the latency floor: it finds the keyboard's key node through libudev
// (enumeration and the "udev" monitor), grabs it at the first moment no key
// of it is down, and writes to one uinput keyboard named like the runtime's.
// With --floor it forwards every key unchanged (the read + write loop with no
// lookup); otherwise it reads layer 0 of the keymap over the real hidraw and
// turns a bound matrix position into its chord. It steps aside while anyone
// holds the firmware tools' upgrade lock, watched through inotify and
// /proc/locks, never by taking it. Its grab state goes to --state FILE.
//
// usage: velto-vm-probe --state FILE --lock FILE [--floor] [--bind ROW,COL=CODE+CODE...]...
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keys/qmk_keycodes.h"
#include "tests/vm/via_keymap.h"

namespace {

using velto::vm::ViaKeymap;

struct Options {
  std::string stateFile, lockFile;
  bool floor = false;
  std::map<int, std::vector<unsigned>> bindings;  // row * 6 + column -> chord codes
};

// An unknown option, one without its value, or a missing state or lock path gives nullopt, on
// which main prints the usage.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--floor") {
      o.floor = true;
    } else if ((a == "--state" || a == "--lock" || a == "--bind") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--state") o.stateFile = v;
      if (a == "--lock") o.lockFile = v;
      if (a == "--bind") {
        int row = 0, column = 0;
        auto eq = v.find('=');
        if (eq == std::string::npos || std::sscanf(v.c_str(), "%d,%d", &row, &column) != 2) return std::nullopt;
        std::vector<unsigned> chord;
        std::stringstream codes(v.substr(eq + 1));
        for (std::string code; std::getline(codes, code, '+');) chord.push_back(static_cast<unsigned>(std::stoul(code)));
        // "1,2=29+46" is stored under 1 * 6 + 2 = 8 with codes 29 and 46. A repeated position
        // replaces the earlier chord.
        o.bindings[row * 6 + column] = chord;
      }
    } else {
      return std::nullopt;
    }
  }
  if (o.stateFile.empty() || o.lockFile.empty()) return std::nullopt;
  return o;
}

// Runs on one thread, with run() passing each event to the handlers. At most one keyboard is open:
// its descriptor, device and path are set together in openKeyboard and reset together in
// closeKeyboard. The output keyboard lives as long as the probe, so it outlasts unplugging.
class Probe {
 public:
  explicit Probe(Options options) : o_(std::move(options)) {}
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  int run();

 private:
  void writeState(const std::string& grab);
  void findKeyboard();
  void openKeyboard(udev_device* event);
  void closeKeyboard(const char* why);
  void tryGrab();
  void onKeyboardReadable();
  void onKey(unsigned code, int value);
  void emit(unsigned code, int value);
  void releaseAll();
  bool lockHeld();
  void onLockActivity();

  Options o_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  libevdev_uinput* output_ = nullptr;
  int inotify_ = -1;
  int signals_ = -1;
  int openers_ = 0;  // opens of the lock file not yet closed, as inotify told
  bool firmwareBusy_ = false;

  int fd_ = -1;
  libevdev* keyboard_ = nullptr;
  std::string syspath_;
  bool grabbed_ = false, busy_ = false;
  std::optional<ViaKeymap> keymap_;
  std::set<unsigned> held_;                              // pressed on the output by us
  std::map<unsigned, std::vector<unsigned>> chordOf_;   // input code -> chord being held
};

// run() can return before everything is set up, hence the checks. Freeing a libevdev device does
// not close its descriptor, so that is done separately.
Probe::~Probe() {
  if (keyboard_) libevdev_free(keyboard_);
  if (fd_ >= 0) close(fd_);
  if (output_) libevdev_uinput_destroy(output_);
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
  if (inotify_ >= 0) close(inotify_);
  if (signals_ >= 0) close(signals_);
}

// The state goes to a second file that is renamed over the first, so a reader sees the old word or
// the new one, never half of it. The inner block closes the file before the rename.
void Probe::writeState(const std::string& grab) {
  std::string tmp = o_.stateFile + ".tmp";
  {
    std::ofstream out(tmp);
    out << grab << '\n';
  }
  rename(tmp.c_str(), o_.stateFile.c_str());
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  std::fprintf(stderr, "probe: %s (%lld.%03ld s)\n", grab.c_str(), static_cast<long long>(t.tv_sec), t.tv_nsec / 1000000);
}

// Keeps held_ in step with the output. It sends no SYN_REPORT, so the caller must add one before
// the change takes effect.
void Probe::emit(unsigned code, int value) {
  libevdev_uinput_write_event(output_, EV_KEY, code, value);
  if (value)
    held_.insert(code);
  else
    held_.erase(code);
}

// Lets go of whatever the output still holds, for the cases where the real key's release will not
// be read any more.
void Probe::releaseAll() {
  if (held_.empty()) return;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) libevdev_uinput_write_event(output_, EV_KEY, *it, 0);
  libevdev_uinput_write_event(output_, EV_SYN, SYN_REPORT, 0);
  held_.clear();
  chordOf_.clear();
}

void Probe::closeKeyboard(const char* why) {
  // This comes first: once the device is closed, no release can arrive from it, and its keys would
  // stay down on the output. Closing the descriptor then also gives up the grab.
  releaseAll();
  if (keyboard_) libevdev_free(keyboard_);
  if (fd_ >= 0) close(fd_);
  keyboard_ = nullptr;
  fd_ = -1;
  grabbed_ = busy_ = false;
  syspath_.clear();
  writeState(why);
}

// Takes the keyboard only while none of its keys is down. Other programs have already seen such a
// key go down, and a grab would hide its release from them. It is called on opening and after each
// batch of events, so a grab that was put off follows the last release.
void Probe::tryGrab() {
  if (grabbed_ || busy_ || !keyboard_) return;
  for (unsigned code = 0; code <= KEY_MAX; ++code) {
    if (libevdev_has_event_code(keyboard_, EV_KEY, code) && libevdev_get_event_value(keyboard_, EV_KEY, code)) return;
  }
  if (ioctl(fd_, EVIOCGRAB, 1) == 0) {
    grabbed_ = true;
    writeState("grabbed " + std::string(libevdev_get_name(keyboard_)));
  } else {
    // A second grabber stops further tries until closeKeyboard resets busy_. After another error
    // the next batch of events tries again.
    busy_ = errno == EBUSY;
    writeState(busy_ ? "busy" : std::string("failed ") + std::strerror(errno));
  }
}

void Probe::openKeyboard(udev_device* event) {
  // The same device can come from both the enumeration and the monitor; the second call ends here.
  if (keyboard_ || firmwareBusy_) return;
  const char* node = udev_device_get_devnode(event);
  const char* vendor = udev_device_get_property_value(event, "ID_VENDOR_ID");
  const char* model = udev_device_get_property_value(event, "ID_MODEL_ID");
  const char* isKeyboard = udev_device_get_property_value(event, "ID_INPUT_KEYBOARD");
  if (!node || !vendor || !model || !isKeyboard || std::strcmp(vendor, "342d") != 0 || std::strcmp(model, "e58f") != 0)
    return;
  if (std::strncmp(udev_device_get_sysname(event), "event", 5) != 0) return;
  int fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  libevdev* device = nullptr;
  if (libevdev_new_from_fd(fd, &device) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  keyboard_ = device;
  syspath_ = udev_device_get_syspath(event);
  // The keymap is read once and kept when the cable is pulled. It is read before the grab, so that
  // the first grabbed key can already be looked up. If reading fails, keys are forwarded unchanged
  // and the next opening tries again.
  if (!o_.floor && !keymap_) {
    // The event node and the raw-HID node share this USB device as their ancestor. It is borrowed
    // from `event` and not released here.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(event, "usb", "usb_device");
    std::string hidraw = usb ? velto::vm::findRawHid(udev_device_get_syspath(usb)) : "";
    std::string error = "no raw-HID node";
    if (!hidraw.empty()) keymap_ = velto::vm::readViaKeymap(hidraw, 1600, error);
    if (!keymap_) std::fprintf(stderr, "probe: keymap not read: %s\n", error.c_str());
    else std::fprintf(stderr, "probe: keymap read over %s (revision %d)\n", hidraw.c_str(), keymap_->revision.value_or(-1));
  }
  tryGrab();
}

// Covers a keyboard that was there before the monitor, or that was left alone while the firmware
// tool worked. Devices udev has not finished with are passed over.
void Probe::findKeyboard() {
  udev_enumerate* e = udev_enumerate_new(udev_);
  udev_enumerate_add_match_subsystem(e, "input");
  udev_enumerate_add_match_property(e, "ID_VENDOR_ID", "342d");
  udev_enumerate_scan_devices(e);
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
    if (d && udev_device_get_is_initialized(d)) openKeyboard(d);
    if (d) udev_device_unref(d);
  }
  udev_enumerate_unref(e);
}

void Probe::onKey(unsigned code, int value) {
  if (value == 2) return;  // the output keyboard repeats by itself
  if (!o_.floor && keymap_) {
    if (value == 1) {
      // The event carries only a code, so the position is found by searching layer 0, whose index
      // matches the bindings: 8 is row 1, column 2. If two bound positions share a code, the first
      // one is taken.
      for (int at = 0; at < 12; ++at) {
        auto linux = velto::keys::linuxCodeOfQmk(keymap_->layer0[static_cast<std::size_t>(at)]);
        auto bound = o_.bindings.find(at);
        if (!linux || *linux != code || bound == o_.bindings.end()) continue;
        for (unsigned c : bound->second) {
          emit(c, 1);
          // Each press is a report of its own, so with 29+46 the modifier is down before the key
          // arrives.
          libevdev_uinput_write_event(output_, EV_SYN, SYN_REPORT, 0);
        }
        // The release uses this copy and needs no second lookup.
        chordOf_[code] = bound->second;
        return;
      }
    } else if (auto chord = chordOf_.find(code); chord != chordOf_.end()) {
      // Keys go up in reverse order, 46 before 29, so the modifier outlasts the key it modifies.
      for (auto it = chord->second.rbegin(); it != chord->second.rend(); ++it) emit(*it, 0);
      libevdev_uinput_write_event(output_, EV_SYN, SYN_REPORT, 0);
      chordOf_.erase(chord);
      return;
    }
  }
  // Reached by the floor, by unbound keys, and by all keys while there is no keymap.
  emit(code, value);
  libevdev_uinput_write_event(output_, EV_SYN, SYN_REPORT, 0);
}

void Probe::onKeyboardReadable() {
  input_event ev;
  int flags = LIBEVDEV_READ_FLAG_NORMAL;
  for (;;) {
    int rc = libevdev_next_event(keyboard_, flags, &ev);
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      flags = LIBEVDEV_READ_FLAG_SYNC;
      continue;
    }
    if (rc == -EAGAIN && flags == LIBEVDEV_READ_FLAG_SYNC) {
      flags = LIBEVDEV_READ_FLAG_NORMAL;
      continue;
    }
    if (rc == -EAGAIN) break;
    if (rc < 0) {
      // closeKeyboard has freed the device, so neither the loop nor tryGrab may go on with it.
      closeKeyboard("gone");
      return;
    }
    // Before the grab other programs get these events themselves, and forwarding would double
    // them. They are read all the same, because that keeps the key state tryGrab looks at current.
    if (grabbed_ && ev.type == EV_KEY) onKey(ev.code, ev.value);
  }
  tryGrab();
}

// Asks for the lock without opening the file, as an open would raise an inotify event of its own.
// A missing file counts as not held.
bool Probe::lockHeld() {
  struct stat st {};
  if (stat(o_.lockFile.c_str(), &st) != 0) return false;
  char id[64];
  // /proc/locks names a file by device in hex and inode in decimal: major 8, minor 1, inode 1234
  // is "08:01:1234". The spaces added in the search keep inode 12345 from matching.
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" FLOCK ") != std::string::npos && line.find(std::string(" ") + id + " ") != std::string::npos)
      return true;
  }
  return false;
}

void Probe::onLockActivity() {
  bool held = lockHeld();
  if (held == firmwareBusy_) return;
  // Must be set before findKeyboard runs, since openKeyboard refuses while it is true.
  firmwareBusy_ = held;
  if (held) {
    if (keyboard_) closeKeyboard("firmware");
    else writeState("firmware");
  } else {
    writeState("free");
    findKeyboard();
  }
}

int Probe::run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked signals wait for the signalfd. Otherwise SIGTERM would end the process at once,
  // without the orderly release after the loop.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signals_ = signalfd(-1, &signals, SFD_CLOEXEC);

  libevdev* shape = libevdev_new();
  libevdev_set_name(shape, "Velto virtual keyboard");
  libevdev_enable_event_type(shape, EV_KEY);
  for (unsigned code = 1; code < 256; ++code) libevdev_enable_event_code(shape, EV_KEY, code, nullptr);
  int delay = 250, period = 33;
  libevdev_enable_event_code(shape, EV_REP, REP_DELAY, &delay);
  libevdev_enable_event_code(shape, EV_REP, REP_PERIOD, &period);
  // The device made here is a copy of `shape`, which can be freed right away. In managed mode
  // libevdev opens and closes the uinput descriptor itself.
  int rc = libevdev_uinput_create_from_device(shape, LIBEVDEV_UINPUT_OPEN_MANAGED, &output_);
  libevdev_free(shape);
  if (rc != 0) {
    std::fprintf(stderr, "probe: uinput: %s\n", std::strerror(-rc));
    return 1;
  }

  // The folder is watched, not the file: the lock file may not exist yet, and a watch on it would
  // stay with the old inode if it were replaced.
  std::string folder = o_.lockFile.substr(0, o_.lockFile.rfind('/'));
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_add_watch(inotify_, folder.c_str(), IN_OPEN | IN_CLOSE | IN_CREATE) < 0)
    std::fprintf(stderr, "probe: cannot watch %s: %s\n", folder.c_str(), std::strerror(errno));

  udev_ = udev_new();
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
  // Listening starts before the enumeration, so a keyboard plugged in between the two is not
  // missed.
  udev_monitor_enable_receiving(monitor_);
  firmwareBusy_ = lockHeld();
  writeState(firmwareBusy_ ? "firmware" : "waiting");
  findKeyboard();

  for (;;) {
    // The keyboard comes last so that a count of 3 leaves it out while none is open; its revents
    // then stay 0.
    pollfd p[4] = {{signals_, POLLIN, 0}, {udev_monitor_get_fd(monitor_), POLLIN, 0}, {inotify_, POLLIN, 0}, {fd_, POLLIN, 0}};
    // While the lock file is open but not yet locked, its flock may follow
    // the open at any moment without an inotify event of its own: look
    // again a little later, and only then.
    int timeout = openers_ > 0 ? 50 : -1;
    int n = poll(p, fd_ >= 0 ? 4 : 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (p[1].revents & POLLIN) {
      if (udev_device* d = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(d);
        if (action && std::strcmp(action, "add") == 0) openKeyboard(d);
        // Other input devices are removed too, so the paths must agree. After a read error has
        // closed the keyboard, syspath_ is empty and its late removal matches nothing.
        if (action && std::strcmp(action, "remove") == 0 && syspath_ == udev_device_get_syspath(d))
          closeKeyboard("gone");
        udev_device_unref(d);
      }
    }
    if (p[2].revents & POLLIN) {
      alignas(inotify_event) char buffer[4096];
      ssize_t len = read(inotify_, buffer, sizeof buffer);
      for (char* at = buffer; len > 0 && at < buffer + len;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        if (e->len && std::strcmp(e->name, "upgrade.lock") == 0) {
          if (e->mask & IN_OPEN) ++openers_;
          // A close may belong to an open from before the watch began, so the count stops at zero.
          if ((e->mask & IN_CLOSE) && openers_ > 0) --openers_;
        }
        // `len` includes the name's padding: "upgrade.lock" with its ending zero takes 13 bytes,
        // padded to 16, so the next event starts 16 + 16 = 32 bytes on.
        at += sizeof(inotify_event) + e->len;
      }
      onLockActivity();
    } else if (n == 0) {
      // Poll times out only while someone has the lock file open, so this is the later look for a
      // lock taken after the open.
      onLockActivity();
    }
    // The handlers above may have closed the keyboard in this same round, so fd_ is tested again.
    // A hangup goes before reading, as the device is gone.
    if (fd_ >= 0 && (p[3].revents & (POLLHUP | POLLERR))) closeKeyboard("gone");
    else if (fd_ >= 0 && (p[3].revents & POLLIN)) onKeyboardReadable();
  }
  if (keyboard_) closeKeyboard("stopped");
  releaseAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: velto-vm-probe --state FILE --lock FILE [--floor] [--bind ROW,COL=CODE+CODE...]...\n");
    return 2;
  }
  // The exit status is 2 for bad arguments, 1 when the output keyboard cannot be made and 0 once
  // the loop has ended. The destructor removes the output keyboard after run() returns.
  return Probe(std::move(*options)).run();
}
