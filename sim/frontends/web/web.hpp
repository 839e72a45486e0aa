// The browser front-end: the instrument at real-time pace behind a local web page with its
// LCD, buttons, LEDs, buzzer, the sample before the sensor and the reference memory.
#pragma once

#include "server.hpp"
#include "sim/machine.hpp"

namespace sim {

// Keys of the browser panel, for --help.
inline constexpr const char* kWebKeys = "  0-5  hold a button while the key is down (4 held 2.3 s erases)\n";

// Serves the panel until SIGINT or SIGTERM; the exit status (1 when the address cannot be bound).
int run_web(Machine& machine, const web::Options& options);

}  // namespace sim
