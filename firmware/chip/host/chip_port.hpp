// Register access on the host: every access goes to the virtual board's bus by address and
// costs virtual time; relax() and spin() let virtual time run (see host_cpu.cpp).
#pragma once

#include <cstdint>

namespace chip::port {

std::uint32_t read32(std::uint32_t addr);
void write32(std::uint32_t addr, std::uint32_t v);
std::uint8_t read8(std::uint32_t addr);
void write8(std::uint32_t addr, std::uint8_t v);
void relax();
void spin(std::uint32_t count);

}  // namespace chip::port
