#include "LED.hpp"

#include "chip/lpc17xx.hpp"

namespace {
constexpr std::uint32_t kPort1Leds = led_mask[0] | led_mask[1] | led_mask[2];
constexpr std::uint32_t kPort2Leds = led_mask[3] | led_mask[4] | led_mask[5] | led_mask[6] | led_mask[7];
constexpr int kFirstLedOnPort2 = 3;

const chip::Reg32& pin_register(int num) {
  return num < kFirstLedOnPort2 ? chip::GPIO1.FIOPIN : chip::GPIO2.FIOPIN;
}
}  // namespace

void LED_Init() {
  chip::syscon::PCONP.set_bits(chip::bits(chip::syscon::Pconp::PCGPIO));
  chip::GPIO1.FIODIR.set_bits(kPort1Leds);
  chip::GPIO2.FIODIR.set_bits(kPort2Leds);
}

void LED_On(int num) {
  pin_register(num).set_bits(led_mask[static_cast<unsigned>(num)]);
}

void LED_Off(int num) {
  pin_register(num).clear_bits(led_mask[static_cast<unsigned>(num)]);
}
