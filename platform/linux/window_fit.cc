/*
 * Fits a window's size to the desktop, width and height each on their own.
 */
#include "platform/linux/window_fit.h"

#include <algorithm>

namespace velto::platform {

Extent roomFor(Extent workArea, Extent chrome) {
  return {std::max(workArea.width - chrome.width, 1), std::max(workArea.height - chrome.height, 1)};
}

Extent fittedMinimum(Extent minimum, Extent room) {
  return {std::min(minimum.width, room.width), std::min(minimum.height, room.height)};
}

Extent fittedSize(Extent wanted, Extent minimum, Extent room) {
  // Cutting the minimum to the room first keeps clamp's low bound from passing its high one, which
  // would be undefined.
  Extent least = fittedMinimum(minimum, room);
  return {std::clamp(wanted.width, least.width, room.width), std::clamp(wanted.height, least.height, room.height)};
}

}  // namespace velto::platform
