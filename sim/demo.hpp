// The scenario run when the simulator has neither a terminal nor a script: the instrument comes
// up, then the operator measures a white sample and stores it as the white reference. It waits
// for the screens in the words the screen reading (shown.hpp) knows them by.
#pragma once

#include <string>

#include "shown.hpp"

namespace sim {

[[nodiscard]] inline std::string demo_scenario() {
  const auto until = [](std::string_view text, const char* limit = "") {
    return "until \"" + std::string(text) + "\"" + limit + "\n";
  };
  return "# Power-up: splash, sensor start test and initialisation.\n" + until(kVersionTitle) + "screen\n" +
         until(kInitTitle) + until(kInitialisedLine, " 10s") +
         "screen\n"
         "beeps\n"
         "# A white sample in front of the sensor; button 5 measures it.\n"
         "sample 1224 1030 870 3150\n"
         "press 5\n"
         "until \"y =      0.37\" 10s\n"
         "screen\n"
         "# Button 0 stores it as the white reference (record 0).\n"
         "press 0\n" +
         until(record_line(0), " 10s") +
         "screen\n"
         "beeps\n"
         "leds\n";
}

}  // namespace sim
