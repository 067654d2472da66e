#pragma once

namespace velto::platform {

struct Extent {
  int width = 0;
  int height = 0;
  bool operator==(const Extent&) const = default;
};

// What the desktop may give a window: the monitor's work area (its panels
// taken off) less what the window's frame and menu bar take of it.
Extent roomFor(Extent workArea, Extent chrome);

// The minimum a window may be made: the one asked for, but never more than
// the room, so that a small or scaled screen can show the whole window.
Extent fittedMinimum(Extent minimum, Extent room);

// The size a window opens at: the size asked for (or remembered), no larger
// than the room and no smaller than the fitted minimum.
Extent fittedSize(Extent wanted, Extent minimum, Extent room);

}  // namespace velto::platform
