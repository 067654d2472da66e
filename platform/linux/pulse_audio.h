#pragma once

#include <memory>

#include "platform/audio.h"

namespace velto::platform {

// Capture through the PulseAudio client API (PipeWire's pulse server speaks
// it too). Never starts a sound server of its own.
std::unique_ptr<AudioSystem> newPulseAudioSystem();

}  // namespace velto::platform
