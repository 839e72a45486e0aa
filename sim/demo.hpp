// The scenario run when the simulator has neither a terminal nor a script: the instrument comes
// up, then the operator measures a white sample and stores it as the white reference.
#pragma once

namespace sim {

inline constexpr const char* kDemoScenario = R"(# Power-up: splash, sensor start test and initialisation.
until "Quorvanel  VER 3.0"
screen
until "Init Quorvanel Mod:"
until "REG_CTL= 000019" 10s
screen
beeps
# A white sample in front of the sensor; button 5 measures it.
sample 1224 1030 870 3150
press 5
until "y =      0.37" 10s
screen
# Button 0 stores it as the white reference (record 0).
press 0
until "Num Color = 0000" 10s
screen
beeps
leds
)";

}  // namespace sim
