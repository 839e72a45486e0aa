// The interactive front-end: the LCD's text lines in their colours, the LEDs and the buzzer in
// a terminal, at real-time pace; keys press the buttons.
#pragma once

#include "sim/machine.hpp"

namespace sim {

// Keys of the terminal front-end, for --help.
inline constexpr const char* kTerminalKeys =
    "  0-5  press a button: 0 store, 1 identify, 2 next record, 3 previous record,\n"
    "       4 erase (held 2.3 s), 5 measure\n"
    "  q    quit\n";

// Runs until the operator quits; the exit status.
int run_terminal(Machine& machine);

}  // namespace sim
