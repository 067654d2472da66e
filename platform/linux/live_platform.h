#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard_identity.h"
#include "platform/keyboard_source.h"
#include "platform/main_loop.h"
#include "platform/text_input.h"
#include "platform/upgrade_lock_watch.h"
#include "platform/virtual_keyboard.h"

namespace velto::platform::linux_live {

// Everything the live runtime needs of this Linux session, made for one main
// loop (the runtime's thread) and used only there.
struct LivePlatform {
  std::unique_ptr<KeyboardSource> source;           // libudev + libevdev, 342d:e58f
  std::unique_ptr<VirtualKeyboardFactory> outputs;  // uinput, else XTest on X11
  std::unique_ptr<SessionKeymap> keymap;            // null when no display server can be read
  std::unique_ptr<UnicodeTyper> typer;              // null when the session offers no way
  std::unique_ptr<UpgradeLockWatch> upgradeLock;    // the firmware tools' lock file, watched from outside
  std::unique_ptr<KeyboardIdentity> identity;       // hidraw: identity and VIA
  std::vector<std::string> notes;                   // why a piece of the session is missing, one line each
};

struct LiveOptions {
  std::string upgradeLockPath;  // the firmware tools' upgrade.lock
};

LivePlatform makeLivePlatform(MainLoop& loop, const LiveOptions& options);

}  // namespace velto::platform::linux_live
