// LPC17xx registers that this firmware touches, at their bus addresses, named as in the chip's
// user manual. Bit values carry the manual's field names.
#pragma once

#include <cstdint>

#include "mmio.hpp"

namespace chip {

// ---- System control block (0x400F C000) ------------------------------------------------------
namespace syscon {
inline constexpr std::uint32_t kBase = 0x400F'C000;
inline constexpr Reg32 FLASHCFG{kBase + 0x000};
inline constexpr Reg32 PLL0CON{kBase + 0x080};
inline constexpr Reg32 PLL0CFG{kBase + 0x084};
inline constexpr Reg32 PLL0STAT{kBase + 0x088};
inline constexpr Reg32 PLL0FEED{kBase + 0x08C};
inline constexpr Reg32 PLL1CON{kBase + 0x0A0};
inline constexpr Reg32 PLL1CFG{kBase + 0x0A4};
inline constexpr Reg32 PLL1STAT{kBase + 0x0A8};
inline constexpr Reg32 PLL1FEED{kBase + 0x0AC};
inline constexpr Reg32 PCON{kBase + 0x0C0};
inline constexpr Reg32 PCONP{kBase + 0x0C4};
inline constexpr Reg32 CCLKCFG{kBase + 0x104};
inline constexpr Reg32 USBCLKCFG{kBase + 0x108};
inline constexpr Reg32 CLKSRCSEL{kBase + 0x10C};
inline constexpr Reg32 SCS{kBase + 0x1A0};
inline constexpr Reg32 PCLKSEL0{kBase + 0x1A8};
inline constexpr Reg32 PCLKSEL1{kBase + 0x1AC};
inline constexpr Reg32 CLKOUTCFG{kBase + 0x1C8};

// SCS
inline constexpr std::uint32_t SCS_OSCRANGE = 1u << 4;  // 0: 1-20 MHz crystal
inline constexpr std::uint32_t SCS_OSCEN = 1u << 5;
inline constexpr std::uint32_t SCS_OSCSTAT = 1u << 6;
// PLLnCON
inline constexpr std::uint32_t PLLCON_PLLE = 1u << 0;
inline constexpr std::uint32_t PLLCON_PLLC = 1u << 1;
// PLL0STAT / PLL1STAT
inline constexpr std::uint32_t PLL0STAT_PLLE0 = 1u << 24;
inline constexpr std::uint32_t PLL0STAT_PLLC0 = 1u << 25;
inline constexpr std::uint32_t PLL0STAT_PLOCK0 = 1u << 26;
inline constexpr std::uint32_t PLL1STAT_PLLE1 = 1u << 8;
inline constexpr std::uint32_t PLL1STAT_PLLC1 = 1u << 9;
inline constexpr std::uint32_t PLL1STAT_PLOCK1 = 1u << 10;
// Feed sequence that makes a PLLnCON/PLLnCFG write take effect.
inline constexpr std::uint32_t kFeed1 = 0xAA;
inline constexpr std::uint32_t kFeed2 = 0x55;
// CLKSRCSEL
inline constexpr std::uint32_t CLKSRC_MAIN_OSC = 1;
// FLASHCFG: FLASHTIM in bits 15:12 (CPU clocks per flash access - 1), bits 11:0 keep 0x03A.
inline constexpr std::uint32_t flashcfg(std::uint32_t flashtim) {
  return (flashtim << 12) | 0x03A;
}

// PCONP bits
enum class Pconp : std::uint32_t {
  PCI2C0 = 1u << 7,
  PCSSP1 = 1u << 10,
  PCGPIO = 1u << 15,
};
}  // namespace syscon

// ---- Pin connect block (0x4002 C000) ---------------------------------------------------------
namespace pincon {
inline constexpr std::uint32_t kBase = 0x4002'C000;
inline constexpr Reg32 PINSEL0{kBase + 0x00};
inline constexpr Reg32 PINSEL1{kBase + 0x04};
inline constexpr Reg32 PINSEL9{kBase + 0x24};
}  // namespace pincon

// ---- Fast GPIO ports (0x2009 C000, 0x20 apart) -----------------------------------------------
struct GpioPort {
  Reg32 FIODIR;
  Reg32 FIOMASK;
  Reg32 FIOPIN;
  Reg32 FIOSET;
  Reg32 FIOCLR;
};

[[nodiscard]] constexpr GpioPort gpio_port(std::uint32_t n) {
  const std::uint32_t base = 0x2009'C000 + 0x20 * n;
  return {{base + 0x00}, {base + 0x10}, {base + 0x14}, {base + 0x18}, {base + 0x1C}};
}

inline constexpr GpioPort GPIO0 = gpio_port(0);
inline constexpr GpioPort GPIO1 = gpio_port(1);
inline constexpr GpioPort GPIO2 = gpio_port(2);
inline constexpr GpioPort GPIO4 = gpio_port(4);

// ---- I2C0 (0x4001 C000) ----------------------------------------------------------------------
namespace i2c0 {
inline constexpr std::uint32_t kBase = 0x4001'C000;
inline constexpr Reg32 I2CONSET{kBase + 0x00};
inline constexpr Reg32 I2STAT{kBase + 0x04};
inline constexpr Reg32 I2DAT{kBase + 0x08};
inline constexpr Reg32 I2ADR0{kBase + 0x0C};
inline constexpr Reg32 I2SCLH{kBase + 0x10};
inline constexpr Reg32 I2SCLL{kBase + 0x14};
inline constexpr Reg32 I2CONCLR{kBase + 0x18};
}  // namespace i2c0

// I2CONSET / I2CONCLR control bits (STO exists in I2CONSET only).
enum class I2Con : std::uint32_t {
  AA = 0x04,
  SI = 0x08,
  STO = 0x10,
  STA = 0x20,
  I2EN = 0x40,
};

[[nodiscard]] constexpr I2Con operator|(I2Con a, I2Con b) {
  return static_cast<I2Con>(bits(a) | bits(b));
}

// Master-mode I2STAT codes.
enum class I2Stat : std::uint32_t {
  BusError = 0x00,
  Start = 0x08,
  RepeatedStart = 0x10,
  AddrWriteAck = 0x18,
  AddrWriteNack = 0x20,
  DataWriteAck = 0x28,
  DataWriteNack = 0x30,
  ArbitrationLost = 0x38,
  AddrReadAck = 0x40,
  AddrReadNack = 0x48,
  DataReadAck = 0x50,
  DataReadNack = 0x58,
  Idle = 0xF8,
};

// ---- SSP1 (0x4003 0000) ----------------------------------------------------------------------
namespace ssp1 {
inline constexpr std::uint32_t kBase = 0x4003'0000;
inline constexpr Reg32 CR0{kBase + 0x00};
inline constexpr Reg32 CR1{kBase + 0x04};
inline constexpr Reg32 DR{kBase + 0x08};
inline constexpr Reg32 SR{kBase + 0x0C};
inline constexpr Reg32 CPSR{kBase + 0x10};

inline constexpr std::uint32_t CR0_DSS_8BIT = 0x7;  // data size - 1
inline constexpr std::uint32_t CR0_DSS_16BIT = 0xF;
inline constexpr std::uint32_t CR1_SSE = 1u << 1;  // enable
inline constexpr std::uint32_t SR_TFE = 1u << 0;   // transmit FIFO empty
inline constexpr std::uint32_t SR_TNF = 1u << 1;   // transmit FIFO not full
inline constexpr std::uint32_t SR_RNE = 1u << 2;   // receive FIFO not empty
inline constexpr std::uint32_t SR_BSY = 1u << 4;   // frame in progress or transmit FIFO not empty
}  // namespace ssp1

// ---- Cortex-M3 system control space ----------------------------------------------------------
namespace systick {
inline constexpr Reg32 CTRL{0xE000'E010};
inline constexpr Reg32 LOAD{0xE000'E014};
inline constexpr Reg32 VAL{0xE000'E018};
inline constexpr std::uint32_t CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t CTRL_TICKINT = 1u << 1;
inline constexpr std::uint32_t CTRL_CLKSOURCE = 1u << 2;   // 1: processor clock
inline constexpr std::uint32_t CTRL_COUNTFLAG = 1u << 16;  // counter reached 0 since the last read
inline constexpr std::uint32_t kMaxReload = 0x00FF'FFFF;
}  // namespace systick

namespace nvic {
// Interrupt set-enable registers, one bit per IRQ.
[[nodiscard]] constexpr Reg32 ISER(std::uint32_t n) {
  return {0xE000'E100 + 4 * n};
}
// Interrupt priority bytes, one per IRQ.
[[nodiscard]] constexpr Reg8 IPR(std::uint32_t irq) {
  return {0xE000'E400 + irq};
}
}  // namespace nvic

namespace scb {
// System handler priority bytes: SHPR1..3 hold exceptions 4..15, SysTick (15) at 0xE000ED23.
[[nodiscard]] constexpr Reg8 SHP(std::uint32_t exception) {
  return {0xE000'ED18 + exception - 4};
}
}  // namespace scb

// The processor implements the top five bits of each priority byte: 32 levels.
inline constexpr std::uint32_t kNvicPrioBits = 5;

// Exception and interrupt numbers used by this firmware.
inline constexpr std::uint32_t kSysTickException = 15;
inline constexpr std::uint32_t I2C0_IRQn = 10;

// Starts SysTick with interrupts every `ticks` processor clocks, as the Cortex-M core function
// of the same name does: returns 1 and writes nothing when ticks - 1 exceeds the 24-bit reload,
// else reload = ticks - 1, lowest priority, counter cleared, processor clock, interrupt, running.
inline std::uint32_t SysTick_Config(std::uint32_t ticks) {
  if (ticks - 1 > systick::kMaxReload) return 1;
  systick::LOAD.write(ticks - 1);
  scb::SHP(kSysTickException)
      .write(static_cast<std::uint8_t>(((1u << kNvicPrioBits) - 1) << (8 - kNvicPrioBits)));
  systick::VAL.write(0);
  systick::CTRL.write(systick::CTRL_CLKSOURCE | systick::CTRL_TICKINT | systick::CTRL_ENABLE);
  return 0;
}

}  // namespace chip
