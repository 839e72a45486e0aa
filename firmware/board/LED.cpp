/*
 * Switches one LED by its number, which is checked first and then selects both the port register
 * and the mask; LED_Init has to run before that, since it makes the pins outputs.
 */
#include "LED.hpp"

#include "chip/lpc17xx.hpp"

namespace {
constexpr std::uint32_t kPort1Leds = led_mask[0] | led_mask[1] | led_mask[2];
constexpr std::uint32_t kPort2Leds = led_mask[3] | led_mask[4] | led_mask[5] | led_mask[6] | led_mask[7];
// Has to match the order of led_mask: index 2 (bit 31) goes to port 1, index 3 (bit 2) to port 2.
constexpr int kFirstLedOnPort2 = 3;

const chip::Reg32& pin_register(int num) {
  return num < kFirstLedOnPort2 ? chip::GPIO1.FIOPIN : chip::GPIO2.FIOPIN;
}

// A number outside 0..7 would index past the mask table; such a call changes nothing.
bool valid(int num) {
  return num >= 0 && static_cast<std::size_t>(num) < led_mask.size();
}
}  // namespace

void LED_Init() {
  chip::syscon::PCONP.set_bits(chip::bits(chip::syscon::Pconp::PCGPIO));
  chip::GPIO1.FIODIR.set_bits(kPort1Leds);
  chip::GPIO2.FIODIR.set_bits(kPort2Leds);
}

void LED_On(int num) {
  if (valid(num)) pin_register(num).set_bits(led_mask[static_cast<std::size_t>(num)]);
}

void LED_Off(int num) {
  if (valid(num)) pin_register(num).clear_bits(led_mask[static_cast<std::size_t>(num)]);
}
