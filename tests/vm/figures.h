#pragma once

#include <string>

#include "tests/vm/bed.h"

// The live keyboard's figures on a real kernel, printed for bench/:
// per-key latency (the injector's write to the virtual keyboard's event
// time stamp, both CLOCK_MONOTONIC) of the runtime against a pass-through
// floor, and the runtime's wake-ups while no key is pressed.
namespace velto::vm {

// The floor and `runtime` in turns, on the plugged keyboard of `bed`; then
// the thread wake-ups per report and while idle.
void printFigures(Bed& bed, const std::string& runtime, int keys);

}  // namespace velto::vm
