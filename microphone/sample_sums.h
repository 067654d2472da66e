#pragma once

#include <cstdint>

#include "microphone/energy.h"

namespace velto::microphone {

// The loops that add a buffer's samples into an Energy, in the widest
// vector registers the processor offers. The portable one runs everywhere
// (SSE2 on x86-64, NEON on arm64); the AVX2 one only where the processor
// has AVX2 and FMA, chosen once at run time. Both give the count and the
// peak exactly as Energy::add in order would; the sum of squares is the
// same additions in another order (and, with FMA, each square unrounded),
// so it can differ in its last bits.
enum class SumPath { portable, avx2 };

// Whether this processor (and this build) can run the path.
bool canRun(SumPath path);

// The fastest path this processor can run.
SumPath fastestPath();

// Adds `samples` samples of the given sample format (platform/audio.h) from
// `data`, which needs no alignment, into `energy`. Other formats add
// nothing. The path must be one canRun() allows.
void addSamples(SumPath path, Energy& energy, const void* data, std::uint64_t samples, std::uint32_t format);

}  // namespace velto::microphone
