#include "platform/linux/live_platform.h"

#include <cstdio>
#include <cstdlib>

#include "platform/linux/hidraw_identity.h"
#include "platform/linux/udev_keyboard_source.h"
#include "platform/linux/uinput_keyboard.h"
#include "platform/linux/upgrade_lock_watch.h"
#include "platform/linux/x11_keymap_source.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xkb_session_keymap.h"
#include "platform/linux/xtest_unicode_typer.h"
#include "platform/linux/xtest_virtual_keyboard.h"

namespace velto::platform::linux_live {
namespace {

// The keyboard with its firmware running (its bootloader is another
// product, which the runtime leaves to the firmware tools).
constexpr std::uint16_t kVendor = 0x342D;
constexpr std::uint16_t kProduct = 0xE58F;

// The X server's side of the session: its layout, its way of typing what the
// layout lacks, and its XTest keyboard where uinput cannot be had.
void addX11(MainLoop& loop, LivePlatform& platform, LinuxVirtualKeyboardFactory::Fallback& fallback) {
  if (!std::getenv("DISPLAY")) return;
  std::string error;
  std::shared_ptr<XcbConnection> connection = XcbConnection::open(loop, "", error);
  if (!connection) {
    std::fprintf(stderr, "velto: the X server cannot be reached: %s\n", error.c_str());
    return;
  }
  std::unique_ptr<XTestUnicodeTyper> typer = XTestUnicodeTyper::open(connection, error);
  if (!typer) std::fprintf(stderr, "velto: characters outside the layout cannot be typed: %s\n", error.c_str());
  if (std::unique_ptr<X11KeymapSource> keymap = X11KeymapSource::open(connection, error)) {
    XTestUnicodeTyper* borrowing = typer.get();
    platform.keymap = std::make_unique<XkbSessionKeymap>(std::move(keymap), [borrowing](xkb_keycode_t keycode) {
      return borrowing && borrowing->borrowed(keycode);
    });
  } else {
    std::fprintf(stderr, "velto: the X server's layout cannot be read: %s\n", error.c_str());
  }
  platform.typer = std::move(typer);
  fallback = [connection](std::string& why) { return XTestKeyboardFactory(connection).create(why); };
}

}  // namespace

LivePlatform makeLivePlatform(MainLoop& loop, const LiveOptions& options) {
  LivePlatform platform;
  platform.source = newUdevKeyboardSource(loop, kVendor, kProduct);
  LinuxVirtualKeyboardFactory::Fallback fallback;
  addX11(loop, platform, fallback);
  platform.outputs = std::make_unique<LinuxVirtualKeyboardFactory>(std::move(fallback));
  const std::filesystem::path lock = options.upgradeLockPath.empty()
                                         ? upgradeLockPath([](const char* name) { return std::getenv(name); })
                                         : std::filesystem::path(options.upgradeLockPath);
  platform.upgradeLock = newInotifyUpgradeLockWatch(loop, lock);
  platform.identity = newHidrawKeyboardIdentity();
  return platform;
}

}  // namespace velto::platform::linux_live
