#pragma once

#include <memory>

#include "platform/audio.h"
#include "platform/main_loop.h"

namespace velto::platform {

// Capture through the PulseAudio client API (PipeWire's pulse server speaks
// it too), run from the given main loop. Never starts a sound server of its
// own.
std::unique_ptr<AudioSystem> newPulseAudioSystem(MainLoop& main);

}  // namespace velto::platform
