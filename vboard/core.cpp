#include "core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace vboard {

namespace {

constexpr std::uint8_t kPriorityMask = 0xF8;  // five implemented priority bits
constexpr std::uint32_t kCtrlEnable = 1, kCtrlTickint = 2, kCtrlClksource = 4, kCtrlCountflag = 1u << 16;
constexpr std::uint32_t kIcsrNmipendset = 1u << 31, kIcsrPendsvset = 1u << 28, kIcsrPendsvclr = 1u << 27,
                        kIcsrPendstset = 1u << 26, kIcsrPendstclr = 1u << 25, kIcsrIsrpending = 1u << 22,
                        kIcsrRettobase = 1u << 11;
constexpr std::uint32_t kAircrVectkey = 0x05FA, kAircrVectkeystat = 0xFA05, kAircrVectreset = 1,
                        kAircrVectclractive = 2, kAircrSysresetreq = 4;
constexpr std::uint32_t kDhcsrKey = 0xA05F, kSRegrdy = 1u << 16, kSHalt = 1u << 17, kSRetireSt = 1u << 24,
                        kSResetSt = 1u << 25;
constexpr std::uint32_t kMmarvalid = 1u << 7, kBfarvalid = 1u << 15;
constexpr std::uint32_t kItmUnlockKey = 0xC5AC'CE55;

// A register that only holds what is written to it (the bits of `writable`), or reads a
// constant (writable 0). Offsets from 0xE000'0000, in ascending order.
struct Row {
  std::uint32_t offset;
  std::uint32_t reset;
  std::uint32_t writable;
};

// CoreSight identification: PID4..PID7, PID0..PID3, CID0..CID3 at 0xFD0..0xFFC of a component.
constexpr std::uint32_t kIdBlock = 0xFD0;

constexpr Row kRows[] = {
    {0x0'0E00, 0, 0xFFFF'FFFF},  // ITM TER: stimulus port enables
    {0x0'0E40, 0, 0x0000'000F},  // ITM TPR: privilege masks
    {0x0'0E80, 0, 0x007F'031F},  // ITM TCR: ITMENA, TSENA, SYNCENA, DWTENA, SWOENA, TSPrescale, ATBID
    {0x0'1008, 0, 0x0000'00FF},  // DWT CPICNT
    {0x0'100C, 0, 0x0000'00FF},  // DWT EXCCNT
    {0x0'1010, 0, 0x0000'00FF},  // DWT SLEEPCNT
    {0x0'1014, 0, 0x0000'00FF},  // DWT LSUCNT
    {0x0'1018, 0, 0x0000'00FF},  // DWT FOLDCNT
    {0x0'2004, 0, 0x1FFF'FFE0},  // FP_REMAP
    {0x0'E004, 0x0000'0001, 0},  // ICTR: INTLINESNUM, 33..64 interrupt lines
    {0x0'E008, 0, 0x0000'0007},  // ACTLR: DISMCYCINT, DISDEFWBUF, DISFOLD
    {0x0'E01C, 0x000F'423F, 0},  // SysTick CALIB: 10 ms at 100 MHz, no reference clock
    {0x0'ED00, Core::kCpuid, 0},
    {0x0'ED08, 0, 0x3FFF'FF80},            // VTOR: TBLOFF and TBLBASE
    {0x0'ED10, 0, 0x0000'0016},            // SCR: SLEEPONEXIT, SLEEPDEEP, SEVONPEND
    {0x0'ED14, 0x0000'0200, 0x0000'031B},  // CCR: STKALIGN set at reset
    {0x0'ED3C, 0, 0},                      // AFSR
    {0x0'ED40, 0x0000'0030, 0},            // ID_PFR0
    {0x0'ED44, 0x0000'0200, 0},            // ID_PFR1
    {0x0'ED48, 0x0010'0000, 0},            // ID_DFR0
    {0x0'ED4C, 0, 0},                      // ID_AFR0
    {0x0'ED50, 0x0010'0030, 0},            // ID_MMFR0
    {0x0'ED54, 0, 0},                      // ID_MMFR1
    {0x0'ED58, 0x0100'0000, 0},            // ID_MMFR2
    {0x0'ED5C, 0, 0},                      // ID_MMFR3
    {0x0'ED60, 0x0114'1110, 0},            // ID_ISAR0
    {0x0'ED64, 0x0211'1000, 0},            // ID_ISAR1
    {0x0'ED68, 0x2111'2231, 0},            // ID_ISAR2
    {0x0'ED6C, 0x0111'1110, 0},            // ID_ISAR3
    {0x0'ED70, 0x0131'0132, 0},            // ID_ISAR4
    {0x0'ED88, 0, 0},                      // CPACR: no coprocessors
    {0x0'ED90, 0x0000'0800, 0},            // MPU_TYPE: eight regions
    {0x0'ED94, 0, 0x0000'0007},            // MPU_CTRL
    {0x0'ED98, 0, 0x0000'0007},            // MPU_RNR
    {0x0'ED9C, 0, 0xFFFF'FFE0},            // MPU_RBAR
    {0x0'EDA0, 0, 0x173F'FF3F},            // MPU_RASR
    {0x0'EDF8, 0, 0xFFFF'FFFF},            // DCRDR
    {0x0'EDFC, 0, 0x010F'07F1},            // DEMCR: vector catches, monitor bits, TRCENA
    {0x4'0000, 0x0000'000F, 0},            // TPIU SSPSR: port widths 1-4
    {0x4'0004, 0x0000'0001, 0x0000'000F},  // TPIU CSPSR
    {0x4'0010, 0, 0x0000'1FFF},            // TPIU ACPR
    {0x4'00F0, 0x0000'0001, 0x0000'0003},  // TPIU SPPR: SWO Manchester at reset
    {0x4'0300, 0x0000'0008, 0},            // TPIU FFSR
    {0x4'0304, 0x0000'0102, 0x0000'0002},  // TPIU FFCR
    {0x4'0FC8, 0x0000'0CA1, 0},            // TPIU DEVID
    // The ROM table: SCS, DWT, FPB, ITM, TPIU present; ETM not; then the end marker.
    {0xF'F000, 0xFFF0'F003, 0},
    {0xF'F004, 0xFFF0'2003, 0},
    {0xF'F008, 0xFFF0'3003, 0},
    {0xF'F00C, 0xFFF0'1003, 0},
    {0xF'F010, 0xFFF4'1003, 0},
    {0xF'F014, 0xFFF4'2002, 0},
    {0xF'F018, 0, 0},
    {0xF'FFCC, 0x0000'0001, 0},  // MEMTYPE: system memory on this bus
};
constexpr std::size_t kRowCount = std::size(kRows);

constexpr bool ascending() {
  for (std::size_t i = 1; i < kRowCount; ++i)
    if (kRows[i - 1].offset >= kRows[i].offset) return false;
  return true;
}
static_assert(ascending(), "rows are looked up by binary search");

// The CoreSight components' identification: base, PID0..PID2, CID1 (PID4 0x04, PID3 0, CID0
// 0x0D, CID2 0x05, CID3 0xB1 for all).
struct Component {
  std::uint32_t base;
  std::array<std::uint8_t, 3> pid;
  std::uint8_t cid1;
};
constexpr std::array<Component, 6> kComponents = {{
    {0x0'0000, {0x01, 0xB0, 0x3B}, 0xE0},  // ITM
    {0x0'1000, {0x02, 0xB0, 0x3B}, 0xE0},  // DWT
    {0x0'2000, {0x03, 0xB0, 0x2B}, 0xE0},  // FPB
    {0x0'E000, {0x00, 0xB0, 0x0B}, 0xE0},  // SCS
    {0x4'0000, {0x23, 0xB9, 0x3B}, 0x90},  // TPIU
    {0xF'F000, {0xC3, 0xB4, 0x0B}, 0x10},  // ROM table
}};

std::optional<std::uint32_t> identification(std::uint32_t offset) {
  const std::uint32_t in = offset & 0xFFF;
  if (in < kIdBlock) return {};
  for (const Component& c : kComponents) {
    if ((offset & ~0xFFFu) != c.base) continue;
    switch (in) {
      case 0xFD0:
        return 0x04;
      case 0xFE0:
      case 0xFE4:
      case 0xFE8:
        return c.pid[(in - 0xFE0) / 4];
      case 0xFF0:
        return 0x0D;
      case 0xFF4:
        return c.cid1;
      case 0xFF8:
        return 0x05;
      case 0xFFC:
        return 0xB1;
      default:
        return 0;  // PID5..PID7, PID3
    }
  }
  return {};
}

const Row* row(std::uint32_t offset) {
  const Row* r = std::lower_bound(std::begin(kRows), std::end(kRows), offset,
                                  [](const Row& a, std::uint32_t o) { return a.offset < o; });
  return r != std::end(kRows) && r->offset == offset ? r : nullptr;
}

std::uint32_t lanes_of(std::uint32_t offset, unsigned width) {
  const std::uint32_t m = width >= 4 ? 0xFFFF'FFFF : (1u << (8 * width)) - 1;
  return m << (8 * (offset & 3));
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

}  // namespace

static_assert(kRowCount <= 64, "values_ holds a word per row");

Core::Core(Scheduler& sched, Problems& problems, std::function<double()> cclk_hz)
    : sched_(sched),
      problems_(problems),
      cclk_hz_(std::move(cclk_hz)),
      tick_(sched.make_timer<&Core::on_tick>(*this)) {
  power_on();
}

void Core::power_on() {
  for (std::size_t i = 0; i < kRowCount; ++i) values_[i] = kRows[i].reset;
  dhcsr_ = 0;
  dcrdr_ = 0;
  fp_ctrl_ = 0;
  fp_comp_ = {};
  dwt_ = {};
  dwt_ctrl_ = 0x4000'0000;  // NUMCOMP 4
  cyccnt_ = 0;
  cyccnt_since_ = sched_.now();
  itm_unlocked_ = false;
  reset();
}

void Core::reset() {
  dhcsr_ &= ~kCHalt;  // the core leaves Debug state (a vector catch sets it again)
  // The debug logic's rows (DCRDR, DEMCR) keep their state; the rest return to reset.
  for (std::size_t i = 0; i < kRowCount; ++i)
    if (kRows[i].offset != 0xEDF8 && kRows[i].offset != kDemcr) values_[i] = kRows[i].reset;
  pending_ = 0;
  active_ = 0;
  line_ = {};
  enabled_ = {};
  irq_priority_ = {};
  shp_ = {};
  ctrl_ = load_ = 0;
  countflag_ = false;
  period_ = 0;
  sched_.cancel(tick_);
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  shcsr_enables_ = 0;
  prigroup_ = 0;
  reset_request_.reset();
  reset_seen_ = true;
}

// A falling line leaves the pending bit set: a latched request stays until activate or a register
// write clears it.
void Core::set_irq_line(int irq, bool level) {
  line_[irq] = level;
  // While its handler runs the line pends nothing; exception return looks at it again.
  if (level && (active_ & bit(16 + irq)) == 0) pending_ |= bit(16 + irq);
}

int Core::priority(int exception) const {
  if (exception >= 16) return irq_priority_[exception - 16];
  if (exception >= 4) return shp_[exception - 4];
  return exception - 4;  // reset -3, NMI -2, HardFault -1
}

int Core::group_priority(int priority) const {
  if (priority < 0 || priority >= kThreadPriority) return priority;
  // PRIGROUP n: bits [7:n+1] are the group priority.
  const int sub_bits = static_cast<int>(prigroup_) + 1;
  return priority & ~((1 << sub_bits) - 1);
}

bool Core::enabled(int exception) const {
  if (exception >= 16) return irq_enabled(exception - 16);
  switch (exception) {
    case kMemManage:
      return (shcsr_enables_ & (1u << 16)) != 0;
    case kBusFault:
      return (shcsr_enables_ & (1u << 17)) != 0;
    case kUsageFault:
      return (shcsr_enables_ & (1u << 18)) != 0;
    default:
      return true;
  }
}

void Core::set_pending(int exception, bool on) {
  if (on)
    pending_ |= bit(exception);
  else
    pending_ &= ~bit(exception);
}

int Core::next_exception(int current_priority) const {
  int best = 0;
  int best_prio = kThreadPriority + 1;
  for (std::uint64_t ready = pending_ & ~active_; ready != 0; ready &= ready - 1) {
    const int e = __builtin_ctzll(ready);
    if (!enabled(e)) continue;
    const int p = priority(e);
    if (group_priority(p) >= current_priority) continue;
    if (p < best_prio) {
      best = e;
      best_prio = p;
    }
  }
  return best;
}

void Core::activate(int exception) {
  pending_ &= ~bit(exception);
  active_ |= bit(exception);
}

void Core::deactivate(int exception) {
  active_ &= ~bit(exception);
  // A level interrupt whose line is still asserted pends again on exception return.
  if (exception >= 16 && line_[exception - 16]) pending_ |= bit(exception);
}

void Core::record_fault(std::uint32_t cfsr, std::uint32_t hfsr, std::optional<std::uint32_t> mmfar,
                        std::optional<std::uint32_t> bfar) {
  cfsr_ |= cfsr;
  hfsr_ |= hfsr;
  if (mmfar) {
    mmfar_ = *mmfar;
    cfsr_ |= kMmarvalid;
  }
  if (bfar) {
    bfar_ = *bfar;
    cfsr_ |= kBfarvalid;
  }
}

void Core::restart_count() {
  sched_.cancel(tick_);
  period_ = 0;
  // With LOAD at 0 the timer stays cancelled, so enabling SysTick then produces no ticks.
  if ((ctrl_ & kCtrlEnable) == 0 || load_ == 0) return;
  if ((ctrl_ & kCtrlClksource) == 0) {
    problems_.report("SysTick clocked from the external reference, which this board does not drive");
    return;
  }
  const double cclk = cclk_hz_();
  // A period is LOAD + 1 core clocks, converted to scheduler time: LOAD 99999 at 100 MHz is 100000
  // clocks, or 1 ms.
  period_ = static_cast<Time>(std::llround((load_ + 1.0) * static_cast<double>(kCyclesPerSecond) / cclk));
  sched_.after(tick_, period_);
}

void Core::on_tick() {
  // The flag is set even with TICKINT off, so firmware can poll for the wrap instead of taking the
  // exception.
  countflag_ = true;
  if ((ctrl_ & kCtrlTickint) != 0) pending_ |= bit(kSysTick);
  sched_.after(tick_, period_);
}

std::uint32_t Core::systick_value() const {
  if (!tick_.armed() || period_ == 0) return 0;
  const double left = static_cast<double>(tick_.when() - sched_.now()) / static_cast<double>(period_);
  return static_cast<std::uint32_t>(left * (load_ + 1.0)) % (load_ + 1);
}

std::uint32_t Core::icsr() const {
  std::uint32_t v = 0;
  if (pending(kNmi)) v |= kIcsrNmipendset;
  if (pending(kPendSv)) v |= kIcsrPendsvset;
  if (pending(kSysTick)) v |= kIcsrPendstset;
  if ((pending_ >> 16) != 0) v |= kIcsrIsrpending;
  // VECTPENDING: the pending exception of highest priority, masks aside.
  if (const int e = next_exception(kThreadPriority + 1); e != 0) v |= static_cast<std::uint32_t>(e) << 12;
  if (active_ != 0) v |= static_cast<std::uint32_t>(63 - __builtin_clzll(active_));
  if (active_count() <= 1) v |= kIcsrRettobase;
  return v;
}

std::uint32_t Core::shcsr() const {
  std::uint32_t v = shcsr_enables_;
  constexpr std::array<std::pair<int, int>, 7> kActive = {{{kMemManage, 0},
                                                           {kBusFault, 1},
                                                           {kUsageFault, 3},
                                                           {kSvCall, 7},
                                                           {kDebugMonitor, 8},
                                                           {kPendSv, 10},
                                                           {kSysTick, 11}}};
  for (const auto& [e, b] : kActive)
    if (active(e)) v |= 1u << b;
  constexpr std::array<std::pair<int, int>, 4> kPended = {
      {{kUsageFault, 12}, {kMemManage, 13}, {kBusFault, 14}, {kSvCall, 15}}};
  for (const auto& [e, b] : kPended)
    if (pending(e)) v |= 1u << b;
  return v;
}

std::uint32_t Core::word(std::uint32_t offset) const {
  const Row* r = row(offset);
  return r == nullptr ? 0 : values_[static_cast<std::size_t>(r - kRows)];
}

std::uint32_t Core::access(std::uint32_t offset, unsigned width, std::uint32_t value, bool write,
                           Access who) {
  bool found = true;
  const std::uint32_t shift = 8 * (offset & 3);
  if (write) {
    write_word(offset & ~3u, value << shift, lanes_of(offset, width), who, found);
  } else {
    const std::uint32_t v = read_word(offset & ~3u, who, found) & lanes_of(offset, width);
    if (found) return v >> shift;
  }
  if (!found && who == Access::Cpu)
    problems_.report(std::string(write ? "write of" : "read of") + " unmodelled system control register " +
                     hex(kBase + offset));
  return 0;
}

std::uint32_t Core::read_word(std::uint32_t offset, Access who, bool& found) {
  const auto bytes = [](auto const& a, std::uint32_t n) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4 && n + i < a.size(); ++i) v |= std::uint32_t{a[n + i]} << (8 * i);
    return v;
  };
  if (offset < 0x80) return 1;  // ITM stimulus ports: FIFOREADY, nothing is ever queued
  if (offset >= 0xE400 && offset < 0xE400 + kIrqCount) return bytes(irq_priority_, offset - 0xE400);
  if (offset >= 0xE400 && offset < 0xE4F0) return 0;
  if (offset >= 0xED18 && offset < 0xED24) return bytes(shp_, offset - 0xED18);
  if (offset >= 0x1020 && offset < 0x1060) {
    Comparator& c = dwt_[(offset - 0x1020) / 16];
    switch (offset & 0xF) {
      case 0x0:
        return c.comp;
      case 0x4:
        return c.mask;
      case 0x8: {
        const std::uint32_t v = c.function;
        c.function &= ~kMatched;  // cleared by the read, the probe's as well as the CPU's
        return v;
      }
      default:
        found = false;
        return 0;
    }
  }
  if (offset >= 0x2008 && offset < 0x2008 + 4 * fp_comp_.size()) return fp_comp_[(offset - 0x2008) / 4];
  switch (offset) {
    case 0xE010: {
      const std::uint32_t v = ctrl_ | (countflag_ ? kCtrlCountflag : 0);
      if (who == Access::Cpu) countflag_ = false;
      return v;
    }
    case 0xE014:
      return load_;
    case 0xE018:
      return systick_value();
    case 0xE100:
    case 0xE104:
    case 0xE180:
    case 0xE184:
      return enabled_[(offset & 4) / 4];
    case 0xE200:
    case 0xE204:
    case 0xE280:
    case 0xE284:
    case 0xE300:
    case 0xE304: {
      const std::uint64_t set = (offset >= 0xE300 ? active_ : pending_) >> 16;
      return static_cast<std::uint32_t>((offset & 4) != 0 ? set >> 32 : set);
    }
    case 0xED04:
      return icsr();
    case 0xED0C:
      return kAircrVectkeystat << 16 | prigroup_ << 8;
    case 0xED24:
      return shcsr();
    case 0xED28:
      return cfsr_;
    case 0xED2C:
      return hfsr_;
    case 0xED30:
      return dfsr_;
    case 0xED34:
      return mmfar_;
    case 0xED38:
      return bfar_;
    case 0xEDF0: {
      std::uint32_t v = dhcsr_ | kSRegrdy;
      // A running core retires instructions between any two of the probe's reads; a halted one
      // only in a step.
      const std::uint64_t retired = debug_ != nullptr ? debug_->retired() : 0;
      if (debug_ != nullptr && debug_->halted()) v |= kSHalt;
      if (debug_ != nullptr && (!debug_->halted() || retired != retired_)) v |= kSRetireSt;
      if (reset_seen_) v |= kSResetSt;
      if (who == Access::Debug) {
        reset_seen_ = false;
        retired_ = retired;
      }
      return v;
    }
    case 0xEDF4:
      return 0;  // DCRSR is write-only
    case 0x1000:
      return dwt_ctrl_;
    case 0x1004: {
      const bool counting = (dwt_ctrl_ & 1) != 0 && (demcr() & (1u << 24)) != 0;
      return counting ? cyccnt_ + static_cast<std::uint32_t>(sched_.now() - cyccnt_since_) : cyccnt_;
    }
    case 0x101C:  // PCSR: the PC of a halted core reads 0xFFFFFFFF
      return debug_ != nullptr && !debug_->halted() ? debug_->core_register(15) : 0xFFFF'FFFF;
    case 0x2000:
      return fp_ctrl_ | (kFpbLiteral << 8) | (kFpbCode << 4);
    case 0x0FB0:
      return 0;  // LAR is write-only
    case 0x0FB4:
      return itm_unlocked_ ? 1 : 3;  // LSR: lock present, locked
    default:
      break;
  }
  if (const auto id = identification(offset)) return *id;
  if (const Row* r = row(offset)) return values_[static_cast<std::size_t>(r - kRows)];
  found = false;
  return 0;
}

void Core::write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Access who,
                      bool& found) {
  const auto set_bytes = [&](auto& a, std::uint32_t n) {
    for (std::uint32_t i = 0; i < 4 && n + i < a.size(); ++i)
      if ((lanes >> (8 * i) & 0xFF) != 0)
        a[n + i] = static_cast<std::uint8_t>(value >> (8 * i)) & kPriorityMask;
  };
  const std::uint32_t v = value & lanes;
  if (offset < 0x80) return;  // stimulus port data goes nowhere: no trace port is connected
  if (offset >= 0xE400 && offset < 0xE400 + kIrqCount) return set_bytes(irq_priority_, offset - 0xE400);
  if (offset >= 0xE400 && offset < 0xE4F0) return;
  if (offset >= 0xED18 && offset < 0xED24) return set_bytes(shp_, offset - 0xED18);
  if (offset >= 0x1020 && offset < 0x1060) {
    Comparator& c = dwt_[(offset - 0x1020) / 16];
    const auto merge = [&](std::uint32_t& reg, std::uint32_t writable) {
      reg = (reg & ~(lanes & writable)) | (v & writable);
    };
    switch (offset & 0xF) {
      case 0x0:
        merge(c.comp, 0xFFFF'FFFF);
        break;
      case 0x4:
        merge(c.mask, 0x0000'000F);  // up to 2^15 bytes ignored
        break;
      case 0x8:
        merge(c.function, 0x000F'FDAF);
        break;
      default:
        found = false;
        return;
    }
    if (debug_ != nullptr) debug_->debug_points_changed();
    return;
  }
  if (offset >= 0x2008 && offset < 0x2008 + 4 * fp_comp_.size()) {
    std::uint32_t& c = fp_comp_[(offset - 0x2008) / 4];
    c = (c & ~(lanes & 0xDFFF'FFFD)) | (v & 0xDFFF'FFFD);
    if (debug_ != nullptr) debug_->debug_points_changed();
    return;
  }
  switch (offset) {
    case 0xE010: {
      const bool was_on = (ctrl_ & kCtrlEnable) != 0;
      ctrl_ = (ctrl_ & ~lanes) | (v & (kCtrlEnable | kCtrlTickint | kCtrlClksource));
      if ((ctrl_ & kCtrlEnable) != 0 && !was_on) {
        const double cclk = cclk_hz_();
        if (std::fabs(cclk - 100e6) > 1.0)
          problems_.report("SysTick started with CCLK at " + std::to_string(cclk / 1e6) +
                           " MHz, not 100 MHz");
        restart_count();
      } else if ((ctrl_ & kCtrlEnable) == 0) {
        sched_.cancel(tick_);
      }
      return;
    }
    case 0xE014:
      load_ = ((load_ & ~lanes) | v) & 0x00FF'FFFF;
      return;
    case 0xE018:
      countflag_ = false;
      if ((ctrl_ & kCtrlEnable) != 0) restart_count();
      return;
    case 0xE100:
    case 0xE104:
      enabled_[(offset & 4) / 4] |= v;
      return;
    case 0xE180:
    case 0xE184:
      enabled_[(offset & 4) / 4] &= ~v;
      return;
    case 0xE200:
    case 0xE204:
    case 0xE280:
    case 0xE284:
      for (int b = 0; b < 32; ++b) {
        const int irq = static_cast<int>((offset & 4) / 4 * 32) + b;
        if (irq < kIrqCount && (v >> b & 1) != 0) set_pending(16 + irq, offset < 0xE280);
      }
      return;
    case 0xE300:
    case 0xE304:
      return;     // IABR is read-only
    case 0xEF00:  // STIR: pends the interrupt it names
      if ((v & 0x1FF) < kIrqCount) set_pending(16 + static_cast<int>(v & 0x1FF), true);
      return;
    case 0xED00:
      return;
    case 0xED04:
      if ((v & kIcsrNmipendset) != 0) set_pending(kNmi, true);
      if ((v & kIcsrPendsvset) != 0) set_pending(kPendSv, true);
      if ((v & kIcsrPendsvclr) != 0) set_pending(kPendSv, false);
      if ((v & kIcsrPendstset) != 0) set_pending(kSysTick, true);
      if ((v & kIcsrPendstclr) != 0) set_pending(kSysTick, false);
      return;
    case 0xED0C:
      if (lanes != 0xFFFF'FFFF || (v >> 16) != kAircrVectkey) return;  // without the key: ignored
      prigroup_ = v >> 8 & 7;
      if ((v & kAircrVectclractive) != 0) active_ = 0;
      if ((v & kAircrSysresetreq) != 0)
        reset_request_ = ResetRequest::System;
      else if ((v & kAircrVectreset) != 0)
        reset_request_ = ResetRequest::Core;
      return;
    case 0xED24: {
      // The enables are written; the active and pended bits follow the exception state.
      shcsr_enables_ = (shcsr_enables_ & ~(lanes & 0x0007'0000)) | (v & 0x0007'0000);
      return;
    }
    case 0xED28:
      cfsr_ &= ~v;
      return;
    case 0xED2C:
      hfsr_ &= ~v;
      return;
    case 0xED30:
      dfsr_ &= ~v;
      return;
    case 0xED34:
      mmfar_ = (mmfar_ & ~lanes) | v;
      return;
    case 0xED38:
      bfar_ = (bfar_ & ~lanes) | v;
      return;
    case 0xEDF0: {
      if (lanes != 0xFFFF'FFFF || (v >> 16) != kDhcsrKey) return;
      // Only a debugger sets or clears C_DEBUGEN; the core's other control bits need it.
      std::uint32_t c = who == Access::Debug ? (v & kCDebugen) : (dhcsr_ & kCDebugen);
      if (c != 0) c |= v & (kCHalt | kCStep | kCMaskints | 0x20);
      const bool halt_now = (c & kCHalt) != 0 && (dhcsr_ & kCHalt) == 0;
      const bool resume = (c & kCHalt) == 0 && debug_ != nullptr && debug_->halted();
      dhcsr_ = c;
      if (debug_ == nullptr) return;
      if (halt_now) debug_->request_halt();
      if (resume) debug_->request_resume((c & kCStep) != 0);
      return;
    }
    case 0xEDF4: {  // DCRSR: one transfer between DCRDR and a core register
      if (debug_ == nullptr || !debug_->halted()) return;
      const unsigned regsel = v & 0x7F;
      std::uint32_t& dcrdr = values_[static_cast<std::size_t>(row(0xEDF8) - kRows)];
      if ((v & (1u << 16)) != 0)
        debug_->set_core_register(regsel, dcrdr);
      else
        dcrdr = debug_->core_register(regsel);
      return;
    }
    case 0x1000:
    case 0x1004: {
      // CYCCNT counts on from what it holds (or what is written) under the new control.
      bool unused = true;
      const std::uint32_t held = read_word(0x1004, Access::Debug, unused);
      if (offset == 0x1000) dwt_ctrl_ = (dwt_ctrl_ & ~(lanes & 0x007F'1FFF)) | (v & 0x007F'1FFF);
      cyccnt_ = offset == 0x1004 ? (held & ~lanes) | v : held;
      cyccnt_since_ = sched_.now();
      return;
    }
    case 0x2000:
      if ((v & 2) != 0) fp_ctrl_ = v & 1;  // KEY must be written as 1
      if (debug_ != nullptr) debug_->debug_points_changed();
      return;
    case 0x0FB0:
      itm_unlocked_ = v == kItmUnlockKey;
      return;
    default:
      break;
  }
  if (const Row* r = row(offset)) {
    std::uint32_t& reg = values_[static_cast<std::size_t>(r - kRows)];
    reg = (reg & ~(lanes & r->writable)) | (v & r->writable);
    return;
  }
  if (identification(offset)) return;  // read-only
  found = false;
}

}  // namespace vboard
