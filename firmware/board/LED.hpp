// The eight LEDs: LED 0..2 on P1.28, P1.29, P1.31, LED 3..7 on P2.2..P2.6; 1 = lit.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::array<std::uint32_t, 8> led_mask = {1u << 28, 1u << 29, 1u << 31, 1u << 2,
                                                          1u << 3,  1u << 4,  1u << 5,  1u << 6};

// Powers GPIO and makes the LED pins outputs; they stay low (dark).
void LED_Init();
// num 0..7; any other number changes nothing.
void LED_On(int num);
void LED_Off(int num);
