/*
 * Keeps the clock and power registers and derives CCLK and the peripheral clocks from them.
 * write() stores a value through write_register(), then update_clock() recomputes CCLK and tells
 * the listener. PLL settings take two steps: con and cfg hold what was written, and feed() copies
 * them to the live fields that the clock calculation uses. Timers model the oscillator's start-up
 * and the PLLs' locking, and the PLL0 and oscillator timers update the clock as well.
 */
#include "syscon.hpp"

#include <string>

namespace vboard {

namespace {
constexpr Time kOscStartup = 500 * kCyclesPerUs;  // crystal start-up
constexpr Time kPllLock = 100 * kCyclesPerUs;
constexpr std::uint32_t kPlle = 1, kPllc = 2;

std::string mhz(double hz) {
  return std::to_string(hz / 1e6) + " MHz";
}

// PCLKSELn field: 00 = CCLK/4, 01 = CCLK, 10 = CCLK/2, 11 = CCLK/8.
constexpr std::array<double, 4> kPclkDivider = {4, 1, 2, 8};
}  // namespace

Syscon::Syscon(Scheduler& sched, Problems& problems)
    : sched_(sched),
      problems_(problems),
      osc_timer_(sched.make_timer([this] {
        // The enable bit is looked at when the timer fires, because clearing it during start-up
        // does not cancel the timer.
        osc_ready_ = (scs_ & (1u << 5)) != 0;
        update_clock();
      })),
      pll0_timer_(sched.make_timer([this] {
        // reset() leaves a running timer armed; when it fires, the cleared con_live keeps the PLL
        // unlocked.
        pll0_.locked = (pll0_.con_live & kPlle) != 0;
        update_clock();
      })),
      pll1_timer_(sched.make_timer([this] { pll1_.locked = (pll1_.con_live & kPlle) != 0; })) {}

void Syscon::update_clock() {
  cclk_ = compute_cclk();
  // cclk_ is already new here, so a listener that calls pclk_hz() gets the new rate.
  if (on_change) on_change();  // peripherals clocked from here look at their timing again
}

void Syscon::reset() {
  pll0_ = pll1_ = {};
  scs_ = clksrcsel_ = cclkcfg_ = usbclkcfg_ = pclksel0_ = pclksel1_ = clkoutcfg_ = pcon_ = 0;
  pconp_ = kPconpReset;
  flashcfg_ = 0x303A;
  osc_ready_ = false;
  unpowered_reported_ = {};
  // With every selector at 0 this gives the internal oscillator undivided, 4 MHz.
  update_clock();
}

double Syscon::pll0_out_hz() const {
  // Both fields hold the value minus one. A live cfg of 0x00050063 means M = 100 and N = 6, so the
  // 12 MHz crystal gives 2 x 100 x 12 / 6 = 400 MHz.
  const double m = (pll0_.cfg_live & 0x7FFF) + 1.0;
  const double n = (pll0_.cfg_live >> 16 & 0xFF) + 1.0;
  // Until the crystal is ready, selecting it has no effect and the internal oscillator stays the
  // source.
  const double fin = (clksrcsel_ & 3) == 1 && osc_ready_ ? kCrystalHz : kIrcHz;
  return 2.0 * m * fin / n;
}

bool Syscon::pll0_connected() const {
  return pll0_.locked && (pll0_.con_live & (kPlle | kPllc)) == (kPlle | kPllc);
}

double Syscon::compute_cclk() const {
  const double fin =
      pll0_connected() ? pll0_out_hz() : ((clksrcsel_ & 3) == 1 && osc_ready_ ? kCrystalHz : kIrcHz);
  // The divider is also stored minus one: 400 MHz with CCLKCFG 3 gives 100 MHz.
  return fin / ((cclkcfg_ & 0xFF) + 1.0);
}

double Syscon::pclk_hz(Pclk p) const {
  const unsigned index = static_cast<unsigned>(p);
  const std::uint32_t reg = index < 16 ? pclksel0_ : pclksel1_;
  // Ssp1, index 10, uses bits 20-21 of PCLKSEL0. Left at 00 they divide by 4, so a CCLK of 100 MHz
  // gives 25 MHz.
  return cclk_hz() / kPclkDivider[reg >> (2 * (index % 16)) & 3];
}

bool Syscon::check_powered(unsigned bit, const char* name) {
  if (powered(bit)) return true;
  // One report per peripheral until reset(), so a polling loop does not flood the list.
  if (!unpowered_reported_[bit]) {
    unpowered_reported_[bit] = true;
    problems_.report(std::string(name) + " used while its PCONP bit " + std::to_string(bit) + " is clear");
  }
  return false;
}

void Syscon::feed(Pll& pll, const Scheduler::Timer& lock_timer, std::uint32_t value) {
  // Only 0xAA directly followed by 0x55 counts. Any other byte returns to state 0, so 0xAA, 0xAA,
  // 0x55 takes nothing over: the second 0xAA ends the sequence instead of starting a new one.
  if (pll.feed_state == 0 && value == 0xAA) {
    pll.feed_state = 1;
    return;
  }
  if (pll.feed_state == 1 && value == 0x55) {
    // Both comparisons need the old live values, so they come before the copy below.
    const bool was_enabled = (pll.con_live & kPlle) != 0;
    const bool cfg_changed = pll.cfg != pll.cfg_live;
    // The early connection is reported but still taken over; pll0_connected() stays false until
    // the lock timer has fired.
    if ((pll.con & kPllc) != 0 && !pll.locked) problems_.report("PLL connected before it locked");
    pll.con_live = pll.con;
    pll.cfg_live = pll.cfg;
    if ((pll.con_live & kPlle) == 0) {
      pll.locked = false;
      sched_.cancel(lock_timer);
    } else if (!was_enabled || cfg_changed) {
      // A newly enabled or reconfigured PLL has to lock again. A feed that only adds the connect
      // bit skips this branch and keeps the lock, so the clock can switch over at once.
      pll.locked = false;
      sched_.after(lock_timer, kPllLock);
    }
    if (&pll == &pll0_ && pll0_connected()) {
      const double fcco = pll0_out_hz();
      if (fcco < 275e6 || fcco > 550e6)
        problems_.report("PLL0 runs its CCO at " + mhz(fcco) + ", outside 275-550 MHz");
      check_flash_timing();
    }
  }
  pll.feed_state = 0;
}

// The user manual allows a new clock source or PLL configuration only while the PLL is
// disconnected (connected as of the last valid feed).
void Syscon::check_disconnected(const Pll& pll, const char* reg, const char* name) {
  // This only reports; the caller stores the new value all the same.
  if ((pll.con_live & kPllc) != 0)
    problems_.report(std::string(reg) + " written while " + name +
                     " is connected: disconnect it, feed, disable it, feed first");
}

void Syscon::check_flash_timing() {
  // FLASHTIM t allows up to 20 MHz x (t + 1) of CPU clock.
  const double limit = 20e6 * (((flashcfg_ >> 12) & 0xF) + 1.0);
  // cclk_ still holds the rate from before the current register write, so the new one is computed
  // here. The reset value 0x303A has t = 3 and a limit of 80 MHz, so 100 MHz would be reported.
  // The extra 1 Hz below absorbs floating-point rounding.
  const double cclk = compute_cclk();
  if (cclk > limit + 1.0) problems_.report("flash access time too short for CCLK " + mhz(cclk));
}

std::uint32_t Syscon::read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case 0x000:
      return flashcfg_;
    case 0x080:
      return pll0_.con;
    case 0x084:
      return pll0_.cfg;
    case 0x088:
      // Status shows the live settings, not those waiting for a feed. Enabled, connected and
      // locked with cfg 0x00050063 reads as 0x07050063.
      return (pll0_.cfg_live & 0x00FF'7FFF) | ((pll0_.con_live & kPlle) != 0 ? 1u << 24 : 0) |
             ((pll0_.con_live & kPllc) != 0 ? 1u << 25 : 0) | (pll0_.locked ? 1u << 26 : 0);
    case 0x0A0:
      return pll1_.con;
    case 0x0A4:
      return pll1_.cfg;
    case 0x0A8:
      return (pll1_.cfg_live & 0x7F) | ((pll1_.con_live & kPlle) != 0 ? 1u << 8 : 0) |
             ((pll1_.con_live & kPllc) != 0 ? 1u << 9 : 0) | (pll1_.locked ? 1u << 10 : 0);
    case 0x0C0:
      return pcon_;
    case 0x0C4:
      return pconp_;
    case 0x104:
      return cclkcfg_;
    case 0x108:
      return usbclkcfg_;
    case 0x10C:
      return clksrcsel_;
    case 0x1A0:
      // The ready bit is added on reading, since writes keep only bits 4 and 5 of scs_.
      return scs_ | (osc_ready_ ? 1u << 6 : 0);
    case 0x1A8:
      return pclksel0_;
    case 0x1AC:
      return pclksel1_;
    case 0x1C8:
      return clkoutcfg_;
    default:
      problems_.report("read of unmodelled system control register 0x" + std::to_string(offset));
      return 0;
  }
}

void Syscon::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  write_register(offset, width, value);
  // Runs after every write, even one that leaves the clock as it was, so listeners must cope with
  // calls that bring no change.
  update_clock();
}

void Syscon::write_register(std::uint32_t offset, unsigned, std::uint32_t value) {
  switch (offset) {
    case 0x000:
      flashcfg_ = value;
      check_flash_timing();
      return;
    case 0x080:
      pll0_.con = value & 3;
      return;
    case 0x084:
      check_disconnected(pll0_, "PLL0CFG", "PLL0");
      // Has no effect on the clock until the next valid feed.
      pll0_.cfg = value & 0x00FF'7FFF;
      return;
    case 0x08C:
      feed(pll0_, pll0_timer_, value & 0xFF);
      return;
    case 0x0A0:
      pll1_.con = value & 3;
      return;
    case 0x0A4:
      check_disconnected(pll1_, "PLL1CFG", "PLL1");
      pll1_.cfg = value & 0x7F;
      return;
    case 0x0AC:
      feed(pll1_, pll1_timer_, value & 0xFF);
      return;
    case 0x0C0:
      pcon_ = value;
      return;
    case 0x0C4:
      pconp_ = value;
      return;
    case 0x104:
      cclkcfg_ = value & 0xFF;
      return;
    case 0x108:
      usbclkcfg_ = value & 0xF;
      return;
    case 0x10C:
      check_disconnected(pll0_, "CLKSRCSEL", "PLL0");
      clksrcsel_ = value & 3;
      return;
    case 0x1A0:
      scs_ = value & 0x30;
      // The armed() test keeps repeated writes during start-up from pushing the ready time back.
      if ((scs_ & 0x20) != 0 && !osc_ready_ && !osc_timer_.armed()) sched_.after(osc_timer_, kOscStartup);
      return;
    case 0x1A8:
      pclksel0_ = value;
      return;
    case 0x1AC:
      pclksel1_ = value;
      return;
    case 0x1C8:
      clkoutcfg_ = value;
      return;
    default:
      problems_.report("write of unmodelled system control register 0x" + std::to_string(offset));
  }
}

}  // namespace vboard
