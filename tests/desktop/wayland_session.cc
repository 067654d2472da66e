/*
 * Starts sway or mutter headless in a temporary folder of its own and types keys into it over the
 * compositor's own channel. Each compositor constructor spawns the process and polls its runtime
 * folder until the sockets appear; a display left empty is how a failed start shows. The keyboards
 * are built from what a running compositor gives, a Wayland socket for one and a session bus
 * address for the other, so the compositor has to be up first. Both keyboards make setup failure
 * visible through open(), and their chords then do nothing. Destructors stop the process before
 * deleting its folder.
 */
#include "tests/desktop/wayland_session.h"

#include <sys/mman.h>
#include <unistd.h>
#include <gio/gio.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/recovery/private_display.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace velto::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Has to match the ids given to setpriv below: the runtime folder is handed to this user, and sway
// then runs as it.
constexpr uid_t nobody = 65534;

// As root, {"sh", "-c", ...} becomes {"setpriv", "--reuid=65534", "--regid=65534",
// "--clear-groups", "sh", "-c", ...}. setpriv replaces itself with the command, so the spawned pid
// stays valid for signals and waiting.
std::vector<std::string> asCompositorUser(std::vector<std::string> command) {
  if (getuid() != 0) return command;
  std::vector<std::string> wrapped{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

}  // namespace

HeadlessSway::HeadlessSway(const std::string& config) {
  std::string pattern = (fs::temp_directory_path() / "velto-sway-XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
  // mkdtemp makes the folder for its owner alone; under root the compositor's user must still get
  // in and read the config.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path runtime = dir_ / "runtime";
  fs::create_directory(runtime);
  fs::create_directory(shared());
  // The shell opens sway.log after the change of user, so that user needs to be able to create
  // files here.
  fs::permissions(shared(), fs::perms::all);
  // The runtime folder must belong to the user sway runs as, because the next step closes it to
  // everyone but its owner.
  if (getuid() == 0) {
    (void)!chown(runtime.c_str(), nobody, nobody);
  }
  fs::permissions(runtime, fs::perms::owner_all);
  // The temporary stream is closed at the end of this statement, so the config is complete on disk
  // before sway is spawned.
  std::ofstream(dir_ / "config") << "output HEADLESS-1 resolution 1280x800\nxwayland disable\n" << config << "\n";

  const std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "HOME=" + dir_.string(),
                                     "XDG_RUNTIME_DIR=" + runtime.string(),
                                     "WLR_BACKENDS=headless",
                                     "WLR_RENDERER=pixman",
                                     "WLR_LIBINPUT_NO_DEVICES=1"};
  // The folder travels as the shell's $0, so its path needs no quoting inside the script. With
  // exec, sway takes over the shell's pid, and the destructor's SIGTERM reaches sway itself.
  pid_ = spawn(asCompositorUser({"sh", "-c", "exec sway -c \"$0/config\" >\"$0/shared/sway.log\" 2>&1", dir_.string()}), env);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Both sockets are needed, one for clients and one for swaymsg. An unreadable folder only sets
  // ec and yields no entries, so the next pass tries again.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline && (display_.empty() || ipc_.empty())) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime, ec)) {
      const std::string name = entry.path().filename().string();
      // "wayland-1" is taken and its companion "wayland-1.lock" is not. The full path is kept,
      // which lets clients connect without sharing this runtime folder.
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) display_ = entry.path().string();
      if (name.starts_with("sway-ipc.")) ipc_ = entry.path().string();
    }
    std::this_thread::sleep_for(20ms);
  }
  // A sway that cannot be commanded counts as not started.
  if (ipc_.empty()) display_.clear();
}

HeadlessSway::~HeadlessSway() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitFor(pid_, std::chrono::seconds(10));
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The socket is named explicitly, since the bare environment passed here does not tell swaymsg
// which sway to address.
bool HeadlessSway::command(const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"swaymsg", "-s", ipc_};
  args.insert(args.end(), arguments.begin(), arguments.end());
  pid_t pid = spawn(args, {"PATH=/usr/bin:/bin"}, true);
  return pid > 0 && waitFor(pid, std::chrono::seconds(10)) == 0;
}

std::string HeadlessSway::log() const {
  std::ifstream in(shared() / "sway.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two shells are nested: the outer one passes the folder on as the inner one's $0. The single
// quotes leave $DBUS_SESSION_BUS_ADDRESS to the inner shell, which runs inside the new bus. It
// writes the address before it becomes mutter, so bus() has an answer by the time the Wayland
// socket exists.
HeadlessMutter::HeadlessMutter() {
  std::string pattern = (fs::temp_directory_path() / "velto-mutter-XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
  const fs::path runtime = dir_ / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
                                     "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  // setsid: the session bus and mutter go together with the group.
  pid_ = spawn({"setsid", "sh", "-c",
                "exec dbus-run-session -- sh -c 'echo \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0/bus\"; "
                "exec mutter --headless --wayland --no-x11 --virtual-monitor 1280x800' \"$0\" >\"$0/mutter.log\" 2>&1",
                dir_.string()},
               env);
  // The runtime folder is new, so the first socket name is free and the name can be fixed here.
  const fs::path socket = runtime / "wayland-0";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline && !fs::exists(socket))
    std::this_thread::sleep_for(20ms);
  if (fs::exists(socket)) display_ = socket.string();
}

HeadlessMutter::~HeadlessMutter() {
  if (pid_ > 0) {
    // The negative pid signals the whole group. Once the leader has been waited for, SIGKILL takes
    // whatever in the group outlived SIGTERM.
    kill(-pid_, SIGTERM);
    waitFor(pid_, std::chrono::seconds(10));
    kill(-pid_, SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Drops the newline that echo added. With no file the result is empty, which MutterKeyboard takes
// as no bus.
std::string HeadlessMutter::bus() const {
  std::ifstream in(dir_ / "bus");
  std::string address;
  std::getline(in, address);
  return address;
}

// Connects by address because this bus belongs to the spawned mutter, not to the test's own
// session. The message bus flag makes GLib register with the bus daemon, which calls to a named
// service need.
MutterKeyboard::MutterKeyboard(const std::string& bus) {
  if (bus.empty()) return;
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    // GLib expects a null error going into each call, so a failed attempt has to clear it before
    // the next.
    g_clear_error(&error);
    return;
  }
  // mutter's interface appears a moment after its socket.
  for (int attempt = 0; attempt < 100 && session_.empty(); ++attempt) {
    GVariant* reply = g_dbus_connection_call_sync(
        static_cast<GDBusConnection*>(connection_), "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
        "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (reply) {
      const char* path = nullptr;
      // "&o" borrows the string from the reply, so it is copied into session_ before the reply is
      // released.
      g_variant_get(reply, "(&o)", &path);
      session_ = path;
      g_variant_unref(reply);
    } else {
      g_clear_error(&error);
      std::this_thread::sleep_for(50ms);
    }
  }
  // A session that does not start is forgotten, so open() is false and the destructor sends no
  // Stop.
  if (!session_.empty() && !call(session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr))
    session_.clear();
}

MutterKeyboard::~MutterKeyboard() {
  if (!session_.empty()) call(session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr);
  if (connection_) g_object_unref(connection_);
}

// The arguments are a GVariant behind void*, which keeps GLib out of the header; a floating one is
// consumed by the call. Waiting for each reply keeps key events in order.
bool MutterKeyboard::call(const char* path, const char* interface, const char* method, void* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(static_cast<GDBusConnection*>(connection_),
                                                "org.gnome.Mutter.RemoteDesktop", path, interface, method,
                                                static_cast<GVariant*>(arguments), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// {KEY_LEFTALT, KEY_TAB} goes out as Alt down, Tab down, Tab up, Alt up, with evdev codes sent
// unchanged.
void MutterKeyboard::chord(const std::vector<unsigned>& keys) {
  if (session_.empty()) return;
  auto key = [&](unsigned code, bool down) {
    call(session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
         g_variant_new("(ub)", code, down));
    std::this_thread::sleep_for(20ms);
  };
  for (unsigned code : keys) key(code, true);
  for (auto code = keys.rbegin(); code != keys.rend(); ++code) key(*code, false);
}

std::string HeadlessMutter::log() const {
  std::ifstream in(dir_ / "mutter.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

// Runs once per announced global during the constructor's roundtrip and keeps the first seat and
// the first manager.
void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (!globals->manager && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
// Has nothing to do but must exist: libwayland aborts when an event arrives for a null handler.
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

}  // namespace

// Sets keyboard_ only after every step has succeeded, so an early return leaves open() false and
// the destructor frees what was made so far.
VirtualKeyboard::VirtualKeyboard(const std::string& display) {
  display_ = wl_display_connect(display.c_str());
  if (!display_) return;
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display_);
  wl_registry_add_listener(registry, &registryListener, &globals);
  // When this returns, the compositor has announced its globals. The registry goes right after, as
  // its listener points at a local variable.
  wl_display_roundtrip(display_);
  wl_registry_destroy(registry);
  seat_ = globals.seat;
  manager_ = globals.manager;
  if (!seat_ || !manager_) return;

  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names us{"evdev", "pc105", "us", "", ""};
  keymap_ = context_ ? xkb_keymap_new_from_names(context_, &us, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (!keymap_) return;
  state_ = xkb_state_new(keymap_);
  char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  // The terminating NUL is counted, so the compositor reads the keymap as a complete string.
  const std::size_t size = std::strlen(text) + 1;
  int fd = memfd_create("velto-test-keymap", MFD_CLOEXEC);
  bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
  free(text);
  if (!written) {
    if (fd >= 0) close(fd);
    return;
  }
  auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
      static_cast<zwp_virtual_keyboard_manager_v1*>(manager_), seat_);
  // The protocol requires a keymap before the first key. libwayland duplicates the descriptor when
  // it queues the request, so ours can be closed at once.
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  close(fd);
  keyboard_ = keyboard;
  wl_display_roundtrip(display_);
}

VirtualKeyboard::~VirtualKeyboard() {
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(static_cast<zwp_virtual_keyboard_v1*>(keyboard_));
  if (manager_) wl_proxy_destroy(static_cast<wl_proxy*>(manager_));
  if (seat_) wl_seat_destroy(seat_);
  if (display_) {
    // Delivers the queued destroy requests before the connection closes.
    wl_display_roundtrip(display_);
    wl_display_disconnect(display_);
  }
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

// Needs keyboard_ and state_, which chord() checks through keyboard_. The protocol takes evdev
// codes while xkb counts from 8 higher: KEY_T is sent as 20 and tracked as 28. Timestamps are only
// a rising count, 10, 20, 30, not a clock.
void VirtualKeyboard::key(unsigned code, bool down) {
  auto* keyboard = static_cast<zwp_virtual_keyboard_v1*>(keyboard_);
  time_ += 10;
  zwp_virtual_keyboard_v1_key(keyboard, time_, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The modifiers follow the keys, as a keyboard's own state would.
  xkb_state_update_key(state_, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  // Modifiers travel in a request of their own. In Ctrl+Alt+T, both are already reported as held
  // when T goes down.
  zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                    xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                    xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                    xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
  // The compositor has handled this key before the next one is sent.
  wl_display_roundtrip(display_);
  std::this_thread::sleep_for(20ms);
}

void VirtualKeyboard::chord(const std::vector<unsigned>& keys) {
  if (!keyboard_) return;
  for (unsigned code : keys) key(code, true);
  for (auto code = keys.rbegin(); code != keys.rend(); ++code) key(*code, false);
}

}  // namespace velto::testing
