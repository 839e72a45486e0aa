// The scripted front-end: a scenario from a file or standard input, run as fast as the host
// can, or the built-in demo when there is neither a terminal nor a script.
#pragma once

#include <string>

#include "sim/machine.hpp"

namespace sim {

// Runs the scenario in `path` ("-" for standard input); the scenario's exit status, or 2 when
// the file cannot be read.
int run_script(Machine& machine, const std::string& path);
// Runs the demo scenario.
int run_demo(Machine& machine);

}  // namespace sim
