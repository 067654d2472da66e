#pragma once

#include <memory>

#include "platform/main_loop.h"

namespace velto::platform {

// A MainLoop on ppoll(2) alone, for a program that needs nothing of GLib:
// no library to load, no context to set up, no helper thread. Each pass
// runs every source that is ready (posted tasks, then due timers, then
// signals, descriptors and process exits), so a busy one cannot starve the
// others. Signals arrive through one process-wide pipe: create one per
// process, on the thread that will call run().
std::unique_ptr<MainLoop> newPollMainLoop();

}  // namespace velto::platform
