#include "system_LPC17xx.hpp"

#include "chip/lpc17xx.hpp"

std::uint32_t SystemCoreClock = 100'000'000;

namespace {

using namespace chip::syscon;

// The clock table.
constexpr std::uint32_t kScs = SCS_OSCEN;              // main oscillator on, 1-20 MHz range (OSCRANGE 0)
constexpr std::uint32_t kCclkcfg = 3;                  // CCLK = PLL0 / 4 = 100 MHz
constexpr std::uint32_t kPclksel0 = 0, kPclksel1 = 0;  // every peripheral at CCLK / 4 = 25 MHz
constexpr std::uint32_t kPll0M = 100, kPll0N = 6;      // 2 x 100 x 12 MHz / 6 = 400 MHz
constexpr std::uint32_t kPll0cfg = ((kPll0N - 1) << 16) | (kPll0M - 1);
constexpr std::uint32_t kPll1M = 4, kPll1Psel = 1;  // USB PLL: 4 x 12 MHz = 48 MHz, P = 2
constexpr std::uint32_t kPll1cfg = (kPll1Psel << 5) | (kPll1M - 1);
constexpr std::uint32_t kPconp = 0x042887DE;  // timers 0-1, UARTs 0-1, PWM1, I2C0-2, SPI, SSP0-1, RTC, GPIO
constexpr std::uint32_t kFlashtim = 4;        // 5 CPU clocks per flash access, enough up to 100 MHz

static_assert(kPll0cfg == 0x0005'0063);
static_assert(kPll1cfg == 0x23);

void feed(const chip::Reg32& reg) {
  reg.write(kFeed1);
  reg.write(kFeed2);
}

// The part bounds these waits itself: the crystal oscillator starts and a PLL locks within the
// times its data sheet gives (the virtual board: 500 us and 100 us). There is no way on without
// them: every timing of the firmware hangs on this clock, so a crystal that never starts leaves
// the instrument dark rather than running on a clock it was not built for.
void wait_until_set(const chip::Reg32& reg, std::uint32_t mask) {
  while ((reg.read() & mask) != mask) chip::relax();
}

// A warm start (a debugger's load and run, a core-only reset) finds the PLL still running. The
// user manual's order before any change to its clock source or configuration: disconnect, feed,
// disable, feed.
void stop_pll(const chip::Reg32& con, const chip::Reg32& feed_reg, const chip::Reg32& stat,
              std::uint32_t enabled, std::uint32_t connected) {
  if ((stat.read() & connected) != 0) {
    con.write(PLLCON_PLLE);
    feed(feed_reg);
  }
  if ((stat.read() & enabled) != 0) {
    con.write(0);
    feed(feed_reg);
  }
}

// The user manual's start: configure, feed; enable, feed; wait for lock; connect, feed; wait
// until it reports itself enabled and connected.
void start_pll(const chip::Reg32& cfg_reg, const chip::Reg32& con, const chip::Reg32& feed_reg,
               const chip::Reg32& stat, std::uint32_t cfg, std::uint32_t locked, std::uint32_t enabled,
               std::uint32_t connected) {
  cfg_reg.write(cfg);
  feed(feed_reg);
  con.write(PLLCON_PLLE);
  feed(feed_reg);
  wait_until_set(stat, locked);
  con.write(PLLCON_PLLE | PLLCON_PLLC);
  feed(feed_reg);
  wait_until_set(stat, enabled | connected);
}

}  // namespace

extern "C" void SystemInit() {
  stop_pll(PLL0CON, PLL0FEED, PLL0STAT, PLL0STAT_PLLE0, PLL0STAT_PLLC0);  // CPU from the IRC or crystal
  stop_pll(PLL1CON, PLL1FEED, PLL1STAT, PLL1STAT_PLLE1, PLL1STAT_PLLC1);
  FLASHCFG.write(flashcfg(kFlashtim));  // before the clock goes up
  SCS.write(kScs);
  wait_until_set(SCS, SCS_OSCSTAT);

  CCLKCFG.write(kCclkcfg);
  PCLKSEL0.write(kPclksel0);
  PCLKSEL1.write(kPclksel1);
  CLKSRCSEL.write(CLKSRC_MAIN_OSC);

  start_pll(PLL0CFG, PLL0CON, PLL0FEED, PLL0STAT, kPll0cfg, PLL0STAT_PLOCK0, PLL0STAT_PLLE0, PLL0STAT_PLLC0);
  start_pll(PLL1CFG, PLL1CON, PLL1FEED, PLL1STAT, kPll1cfg, PLL1STAT_PLOCK1, PLL1STAT_PLLE1, PLL1STAT_PLLC1);

  PCONP.write(kPconp);
  CLKOUTCFG.write(0);
}
