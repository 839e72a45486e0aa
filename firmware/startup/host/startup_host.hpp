// Start-up of the firmware on the host: the vector table the host CPU takes exceptions
// through, and the reset path: firmware RAM back to its initial values, SystemInit, main.
#pragma once

#include <cstddef>

#include "chip/host/host_cpu.hpp"

namespace hoststartup {

// Exception number -> handler, as the LPC1768's table.
[[nodiscard]] const hostcpu::Handler* vectors();
[[nodiscard]] std::size_t vector_count();

// Copies the initial values of every firmware global back (the .data and .bss of the
// firmware library), runs SystemInit and enters main. Returns only if main does.
void reset_entry();

}  // namespace hoststartup
