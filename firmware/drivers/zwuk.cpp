#include "zwuk.hpp"

#include <cstdint>

#include "chip/lpc17xx.hpp"

namespace {
constexpr std::uint32_t kBuzzer = 1u << 26;
}

void ZWUKOUT_Init() {
  chip::syscon::PCONP.set_bits(chip::bits(chip::syscon::Pconp::PCGPIO));
  chip::GPIO0.FIODIR.set_bits(kBuzzer);
}

// The only writes of port 0's FIOPIN in the firmware; everything else on port 0 goes through
// FIOSET/FIOCLR, so this read-modify-write cannot undo another context's change.
void ZWUKOUT_On() {
  chip::GPIO0.FIOPIN.set_bits(kBuzzer);
}
void ZWUKOUT_Off() {
  chip::GPIO0.FIOPIN.clear_bits(kBuzzer);
}
