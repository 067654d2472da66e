#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

struct wl_display;
struct wl_seat;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace velto::testing {

// A headless sway for one test, with the configuration lines it is given.
// sway refuses to run as root, so under root it runs as the unprivileged
// user nobody, with a runtime folder of its own; root still reaches its
// sockets. Its output goes to sway.log in its shared folder.
class HeadlessSway {
 public:
  explicit HeadlessSway(const std::string& config);
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  // The compositor's socket, ready for WAYLAND_DISPLAY; empty when it did
  // not start.
  const std::string& display() const { return display_; }
  // A folder its commands (exec) can write in.
  std::filesystem::path shared() const { return dir_ / "shared"; }
  // Runs swaymsg with these arguments; whether it succeeded.
  bool command(const std::vector<std::string>& arguments);
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::string display_;
  std::string ipc_;
  pid_t pid_ = -1;
};

// A headless mutter for one test, in a session bus of its own (it wants
// one), with a virtual monitor.
class HeadlessMutter {
 public:
  HeadlessMutter();
  ~HeadlessMutter();
  HeadlessMutter(const HeadlessMutter&) = delete;
  HeadlessMutter& operator=(const HeadlessMutter&) = delete;

  // The compositor's socket, ready for WAYLAND_DISPLAY; empty when it did
  // not start.
  const std::string& display() const { return display_; }
  // The address of its session bus.
  std::string bus() const;
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::string display_;
  pid_t pid_ = -1;
};

// Keys typed into mutter through its own remote desktop interface, on its
// session bus: a virtual keyboard of the compositor's keymap.
class MutterKeyboard {
 public:
  explicit MutterKeyboard(const std::string& bus);
  ~MutterKeyboard();
  MutterKeyboard(const MutterKeyboard&) = delete;
  MutterKeyboard& operator=(const MutterKeyboard&) = delete;

  bool open() const { return !session_.empty(); }
  // Presses the evdev keys in order, then releases them in reverse.
  void chord(const std::vector<unsigned>& keys);

 private:
  bool call(const char* path, const char* interface, const char* method, void* arguments);

  void* connection_ = nullptr;
  std::string session_;
};

// A keyboard made by a client through the compositor's virtual keyboard
// protocol, with a standard US keymap compiled by xkbcommon.
class VirtualKeyboard {
 public:
  explicit VirtualKeyboard(const std::string& display);
  ~VirtualKeyboard();
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  bool open() const { return keyboard_ != nullptr; }
  // Presses the evdev keys in order, then releases them in reverse.
  void chord(const std::vector<unsigned>& keys);

 private:
  void key(unsigned code, bool down);

  ::wl_display* display_ = nullptr;
  void* keyboard_ = nullptr;
  void* manager_ = nullptr;
  ::wl_seat* seat_ = nullptr;
  ::xkb_context* context_ = nullptr;
  ::xkb_keymap* keymap_ = nullptr;
  ::xkb_state* state_ = nullptr;
  unsigned time_ = 0;
};

}  // namespace velto::testing
