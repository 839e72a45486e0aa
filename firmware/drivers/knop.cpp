#include "knop.hpp"

#include <array>

#include "chip/lpc17xx.hpp"

std::int32_t dreb_kn0, dreb_kn1, dreb_kn2, dreb_kn3, dreb_kn4, dreb_kn5;
volatile std::int32_t flagu_kn0, flagu_kn1, flagu_kn2, flagu_kn3, flagu_kn4, flagu_kn5;
volatile std::int32_t flagn_kn0, flagn_kn1, flagn_kn2, flagn_kn3, flagn_kn4, flagn_kn5;

namespace {

constexpr std::int32_t kThreshold = 50;
constexpr std::int32_t kEraseThreshold = 1000;  // button 4 erases the memory: about 2.1 s

constexpr std::uint32_t bit(unsigned n) {
  return 1u << n;
}

// Inline in each OPR_kn: the tick runs all six scans, and six calls with six arguments each
// would cost it more than the scans themselves.
[[gnu::always_inline]] inline void scan(const chip::GpioPort& port, std::uint32_t mask,
                                        std::int32_t threshold, std::int32_t& counter,
                                        volatile std::int32_t& held, volatile std::int32_t& event) {
  if ((port.FIOPIN.read() & mask) != 0) {  // released
    held = 0;
    counter = 0;
    return;
  }
  if (counter > threshold) {
    if (held != 1) {
      held = 1;
      event = 1;
    }
    return;
  }
  ++counter;
}

}  // namespace

void KNOP_Init() {
  constexpr std::array<unsigned, 5> kPort1Pins = {20, 23, 24, 26, 25};  // in this order
  for (unsigned pin : kPort1Pins) chip::GPIO1.FIODIR.clear_bits(bit(pin));
  chip::GPIO2.FIODIR.clear_bits(bit(10));
}

void OPR_kn0() {
  scan(chip::GPIO1, bit(20), kThreshold, dreb_kn0, flagu_kn0, flagn_kn0);
}
void OPR_kn1() {
  scan(chip::GPIO1, bit(23), kThreshold, dreb_kn1, flagu_kn1, flagn_kn1);
}
void OPR_kn2() {
  scan(chip::GPIO1, bit(24), kThreshold, dreb_kn2, flagu_kn2, flagn_kn2);
}
void OPR_kn3() {
  scan(chip::GPIO1, bit(26), kThreshold, dreb_kn3, flagu_kn3, flagn_kn3);
}
void OPR_kn4() {
  scan(chip::GPIO1, bit(25), kEraseThreshold, dreb_kn4, flagu_kn4, flagn_kn4);
}
void OPR_kn5() {
  scan(chip::GPIO2, bit(10), kThreshold, dreb_kn5, flagu_kn5, flagn_kn5);
}
