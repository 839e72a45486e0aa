// The scripted front-end: a scenario from a file or standard input, run as fast as the host
// can, or the built-in demo when there is neither a terminal nor a script.
#pragma once

#include <istream>
#include <string>

#include "sim/machine.hpp"

namespace sim {

// Runs the scenario read from `in` (messages name it `name`); the scenario's exit status.
int run_script(Machine& machine, std::istream& in, const std::string& name);
// Runs the demo scenario.
int run_demo(Machine& machine);

}  // namespace sim
