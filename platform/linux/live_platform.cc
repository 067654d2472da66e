#include "platform/linux/live_platform.h"

#include <cstdio>
#include <cstdlib>

#include "platform/linux/hidraw_identity.h"
#include "platform/linux/session_text.h"
#include "platform/linux/udev_keyboard_source.h"
#include "platform/linux/uinput_keyboard.h"
#include "platform/linux/upgrade_lock_watch.h"

namespace velto::platform::linux_live {
namespace {

// The keyboard with its firmware running (its bootloader is another
// product, which the runtime leaves to the firmware tools).
constexpr std::uint16_t kVendor = 0x342D;
constexpr std::uint16_t kProduct = 0xE58F;

}  // namespace

LivePlatform makeLivePlatform(MainLoop& loop, const LiveOptions& options) {
  LivePlatform platform;
  platform.source = newUdevKeyboardSource(loop, kVendor, kProduct);
  // The session's layout, its way of typing what the layout lacks, and on
  // X11 the XTest keyboard where uinput cannot be had.
  SessionText text = makeSessionText(loop);
  platform.keymap = std::move(text.keymap);
  platform.typer = std::move(text.typer);
  LinuxVirtualKeyboardFactory::Fallback fallback;
  if (text.xtest) {
    std::shared_ptr<VirtualKeyboardFactory> xtest = std::move(text.xtest);
    fallback = [xtest](std::string& why) { return xtest->create(why); };
  }
  platform.outputs = std::make_unique<LinuxVirtualKeyboardFactory>(std::move(fallback));
  for (const std::string& note : text.notes) std::fprintf(stderr, "velto: %s\n", note.c_str());
  platform.notes = std::move(text.notes);
  const std::filesystem::path lock = options.upgradeLockPath.empty()
                                         ? upgradeLockPath([](const char* name) { return std::getenv(name); })
                                         : std::filesystem::path(options.upgradeLockPath);
  platform.upgradeLock = newInotifyUpgradeLockWatch(loop, lock);
  platform.identity = newHidrawKeyboardIdentity();
  return platform;
}

}  // namespace velto::platform::linux_live
