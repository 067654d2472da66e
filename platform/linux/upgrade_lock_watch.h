#pragma once

#include <filesystem>
#include <memory>

#include "platform/base_dirs.h"
#include "platform/main_loop.h"
#include "platform/upgrade_lock_watch.h"

namespace velto::platform::linux_live {

// The firmware tools' upgrade lock file: "R63 AI/Firmware Backups/upgrade.lock"
// below $XDG_DATA_HOME when that is absolute, else below $HOME/.local/share
// (the account's home folder when HOME is unset or empty), found exactly as
// the tools find it so both sides name the same file.
std::filesystem::path upgradeLockPath(const Environment& env);

// Watches the lock file from outside with inotify and the kernel's lock
// table: the file is never opened, only stat'ed, so watching neither takes
// the lock nor causes the events it watches for. The folder and the file may
// not exist yet; the nearest existing parent is watched until they do.
//
// A flock itself makes no inotify event, only the open before it and the
// close that ends it, and the kernel sends the close event just before it
// drops the lock. So after an open that is not followed by a lock, or a
// close while the lock still shows, the table is looked at again a few times
// over about a second and a half, then no more until the next event: nothing
// wakes the loop while nobody touches the file.
std::unique_ptr<UpgradeLockWatch> newInotifyUpgradeLockWatch(MainLoop& loop, std::filesystem::path lockFile);

}  // namespace velto::platform::linux_live
