// Where the board's models sit in the chip's address space, and which of their registers hold
// still between the models' events. The emulator maps the peripheral windows onto the bus and
// lets idle loops that poll a stable register be fast-forwarded to the next event.
#pragma once

#include <array>
#include <cstdint>

namespace vboard {

struct Window {
  std::uint32_t base;
  std::uint32_t size;
  [[nodiscard]] constexpr bool holds(std::uint32_t addr) const { return addr - base < size; }
};

// The chip's peripheral windows: every access in them is a bus access.
inline constexpr std::array<Window, 4> kPeripheralWindows = {{
    {0x2009'C000, 0x4000},     // GPIO
    {0x4000'0000, 0x10'0000},  // APB0, APB1
    {0x5000'0000, 0x20'0000},  // AHB peripherals
    {0xE000'0000, 0x10'0000},  // private peripheral bus: NVIC, SysTick, SCB
}};

// The models on the bus.
inline constexpr Window kSysconWindow = {0x400F'C000, 0x4000};
inline constexpr Window kPinconWindow = {0x4002'C000, 0x1000};
inline constexpr Window kGpioWindow = {0x2009'C000, 0x4000};
inline constexpr Window kSsp1Window = {0x4003'0000, 0x4000};
inline constexpr Window kI2c0Window = {0x4001'C000, 0x4000};
// The private peripheral bus: SCS, ITM, DWT, FPB, TPIU, ROM table.
inline constexpr Window kCoreWindow = {0xE000'0000, 0x10'0000};

// SSP1's data register: its transmit FIFO.
inline constexpr std::uint32_t kSsp1Dr = kSsp1Window.base + 0x008;

// ICSR of the SCB and its SysTick pend bit.
inline constexpr std::uint32_t kIcsr = kCoreWindow.base + 0xED04;
inline constexpr std::uint32_t kIcsrPendstset = 1u << 26;

// A register whose value changes only at its model's events (or by a CPU write): a loop that
// polls it repeats exactly until the next event. `read_changes`: the first read may change it.
struct StableRegister {
  std::uint32_t address;
  bool read_changes;
};

inline constexpr std::array<StableRegister, 7> kStableRegisters = {{
    {kSsp1Window.base + 0x00C, false},    // SSP1 SR: FIFO and shifter state change at the shifter's events
    {kSysconWindow.base + 0x1A0, false},  // SCS: OSCSTAT sets at the oscillator's start-up event
    {kSysconWindow.base + 0x088, false},  // PLL0STAT: lock at the PLL's event
    {kSysconWindow.base + 0x0A8, false},  // PLL1STAT
    {kI2c0Window.base + 0x000, false},    // I2C0 I2CONSET: SI sets at the bus engine's events
    {kI2c0Window.base + 0x004, false},    // I2C0 I2STAT
    {kCoreWindow.base + 0xE010, true},    // SysTick CTRL: COUNTFLAG sets at a tick, a read clears it
}};

// The stable register at `addr`, or nullptr.
[[nodiscard]] constexpr const StableRegister* stable_register(std::uint32_t addr) {
  for (const StableRegister& r : kStableRegisters)
    if (r.address == addr) return &r;
  return nullptr;
}

}  // namespace vboard
