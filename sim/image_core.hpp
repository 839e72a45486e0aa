// The emulated core behind a Machine that runs the image, for the tests and tools that measure
// the emulator itself (the stack's deepest point, the fast-forward of idle loops, a tick pended
// at a chosen instruction). Everything else reads the firmware through Machine; the machine
// keeps the emulator to its own code, so only a program that links the emulator itself finds
// the core's header.
#pragma once

#include "sim/emulator/cortex_m3.hpp"
#include "sim/machine.hpp"

namespace sim {

// nullptr when the machine runs the host build.
[[nodiscard]] emulator::CortexM3* image_core(Machine& m);

}  // namespace sim
