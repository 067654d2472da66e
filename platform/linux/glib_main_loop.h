#pragma once

#include <memory>

#include "platform/main_loop.h"

namespace velto::platform {

// A MainLoop on GLib's default main context, so it also dispatches whatever
// GTK or other GLib users attach there. Create one per process, on the thread
// that will call run().
std::unique_ptr<MainLoop> newGlibMainLoop();

}  // namespace velto::platform
