// The Cortex-M3's private peripheral bus, 0xE000'0000-0xE00F'FFFF, as the LPC1768 has it: the
// system control space (NVIC, SysTick, SCB with its fault status registers, MPU, the halting
// debug registers), ITM, DWT, FPB, the TPIU's identification and the ROM table. The model keeps
// register and exception state; running handlers is the CPU side's job, through
// next_exception / activate / deactivate, and the debug registers reach the CPU through the
// HaltingDebug interface it attaches.
//
// Two ways in, one table of registers:
//   - the CPU's own loads and stores come through the bus (Device::read/write = Access::Cpu):
//     an access to a reserved address is a board problem, as it is a firmware bug;
//   - a debugger (the gdb server, a JTAG or SWD access port) calls access(..., Access::Debug):
//     it never reports a board problem (a reserved address reads 0, a write there is
//     ignored), it may write C_DEBUGEN, and its reads have no side effect a debugger's read
//     does not have on the chip (SysTick's COUNTFLAG and DWT FUNCTION.MATCHED stay set).
// A new debug transport maps its memory accesses in 0xE000'0000-0xE00F'FFFF onto
// access(addr - kBase, ..., Access::Debug), reaches the core's registers through DHCSR, DCRSR
// and DCRDR as on the chip, and reads the comparators it programmed back from fpb_comparator()
// and dwt_comparator(); the CPU model is told of each change (HaltingDebug::debug_points_changed).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

enum class Access { Cpu, Debug };

// What the halting debug registers reach in the CPU model (attached by it).
class HaltingDebug {
 public:
  virtual ~HaltingDebug() = default;
  [[nodiscard]] virtual bool halted() const = 0;
  // DHCSR C_HALT set (with C_DEBUGEN): the core halts before its next instruction.
  virtual void request_halt() = 0;
  // C_HALT cleared while halted: the core runs on; with C_STEP it runs one instruction.
  virtual void request_resume(bool step) = 0;
  // The core's registers as DCRSR's REGSEL numbers them: 0-12 r0-r12, 13 the current SP, 14 LR,
  // 15 the debug return address, 16 xPSR, 17 MSP, 18 PSP, 20 CONTROL/FAULTMASK/BASEPRI/PRIMASK
  // in bytes 3..0. Only called while halted.
  [[nodiscard]] virtual std::uint32_t core_register(unsigned regsel) const = 0;
  virtual void set_core_register(unsigned regsel, std::uint32_t value) = 0;
  // An FPB or DWT comparator (or their enables) changed.
  virtual void debug_points_changed() {}
  // Instructions retired so far (S_RETIRE_ST: some since DHCSR was last read).
  [[nodiscard]] virtual std::uint64_t retired() const { return 0; }
};

class Core : public Device {
 public:
  static constexpr std::uint32_t kBase = 0xE000'0000, kSize = 0x10'0000;
  static constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
                       kDebugMonitor = 12, kPendSv = 14, kSysTick = 15;
  static constexpr int kIrqCount = 35;  // LPC17xx external interrupts 0..34
  static constexpr int kExceptions = 16 + kIrqCount;
  static constexpr int kThreadPriority = 256;           // below every exception priority
  static constexpr std::uint32_t kCpuid = 0x412F'C230;  // Cortex-M3 r2p0
  static constexpr int kFpbCode = 6, kFpbLiteral = 2, kDwtComparators = 4;

  Core(Scheduler& sched, Problems& problems, std::function<double()> cclk_hz);

  // The CPU's loads and stores; `offset` from kBase.
  std::uint32_t read(std::uint32_t offset, unsigned width) override {
    return access(offset, width, 0, false, Access::Cpu);
  }
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    access(offset, width, value, true, Access::Cpu);
  }
  // Either way in; returns what a read reads (0 for a write).
  std::uint32_t access(std::uint32_t offset, unsigned width, std::uint32_t value, bool write, Access who);

  // Interrupt request line of external interrupt `irq` (level-sensitive).
  void set_irq_line(int irq, bool level);

  // The pending, enabled exception that pre-empts a context running at `current_priority` (a
  // group priority, or kThreadPriority), the highest priority first and the lowest number among
  // equals; 0 when none does.
  [[nodiscard]] int next_exception(int current_priority) const;
  // Cheap test before next_exception: anything pending that is not already active.
  [[nodiscard]] bool anything_pending() const { return (pending_ & ~active_) != 0; }
  // The exception's priority as programmed (reset -3, NMI -2, HardFault -1).
  [[nodiscard]] int priority(int exception) const;
  // Its group priority under AIRCR.PRIGROUP: what decides pre-emption.
  [[nodiscard]] int group_priority(int priority) const;
  [[nodiscard]] bool enabled(int exception) const;
  void set_pending(int exception, bool on);
  [[nodiscard]] bool pending(int exception) const { return (pending_ & bit(exception)) != 0; }
  [[nodiscard]] bool active(int exception) const { return (active_ & bit(exception)) != 0; }
  void activate(int exception);
  void deactivate(int exception);
  // Number of active exceptions (RETTOBASE: one).
  [[nodiscard]] int active_count() const { return __builtin_popcountll(active_); }

  // Fault status, as the exception model records a fault it takes (CFSR bits, HFSR bits, and
  // the fault address registers with their VALID bits).
  void record_fault(std::uint32_t cfsr, std::uint32_t hfsr, std::optional<std::uint32_t> mmfar = {},
                    std::optional<std::uint32_t> bfar = {});
  // A debug event halted the core: its DFSR bits (HALTED 0, BKPT 1, DWTTRAP 2, VCATCH 3,
  // EXTERNAL 4), and under halting debug DHCSR.C_HALT set, as on entry to Debug state, so that a
  // probe writing DHCSR back with what it read keeps the core halted.
  void record_debug_event(std::uint32_t dfsr) {
    dfsr_ |= dfsr;
    if ((dhcsr_ & kCDebugen) != 0) dhcsr_ |= kCHalt;
  }
  [[nodiscard]] std::uint32_t ccr() const { return word(kCcr); }
  [[nodiscard]] std::uint32_t vtor() const { return word(kVtor); }
  [[nodiscard]] std::uint32_t demcr() const { return word(kDemcr); }
  [[nodiscard]] bool debug_enabled() const { return (dhcsr_ & kCDebugen) != 0; }
  [[nodiscard]] bool mask_interrupts() const { return (dhcsr_ & kCMaskints) != 0; }

  // AIRCR's reset requests, taken by the CPU model (SYSRESETREQ: the whole chip but the debug
  // logic; VECTRESET: the core alone).
  enum class ResetRequest { System, Core };
  [[nodiscard]] std::optional<ResetRequest> take_reset_request() {
    const auto r = reset_request_;
    reset_request_.reset();
    return r;
  }
  [[nodiscard]] bool reset_requested() const { return reset_request_.has_value(); }

  struct Comparator {
    std::uint32_t comp = 0;
    std::uint32_t mask = 0;      // DWT: bits of the address ignored (0..15)
    std::uint32_t function = 0;  // DWT: 0 off, 5 read, 6 write, 7 either (FPB: enable in comp)
  };
  [[nodiscard]] bool fpb_enabled() const { return (fp_ctrl_ & 1) != 0; }
  [[nodiscard]] std::uint32_t fpb_comparator(int n) const { return fp_comp_[static_cast<std::size_t>(n)]; }
  [[nodiscard]] const Comparator& dwt_comparator(int n) const { return dwt_[static_cast<std::size_t>(n)]; }
  // The CPU model halted at DWT comparator n: its MATCHED bit sets.
  void dwt_matched(int n) { dwt_[static_cast<std::size_t>(n)].function |= kMatched; }

  void attach(HaltingDebug* target) { debug_ = target; }

  [[nodiscard]] bool systick_running() const { return (ctrl_ & 1) != 0 && tick_.armed(); }
  [[nodiscard]] Time systick_period() const { return period_; }
  [[nodiscard]] bool irq_enabled(int irq) const { return (enabled_[irq / 32] >> (irq % 32) & 1) != 0; }

  // The core's reset (power-on, SYSRESETREQ, VECTRESET): everything but the debug registers
  // (DHCSR, DEMCR, FPB and DWT keep their state, as the debug logic does across a core reset).
  void reset();
  // Power-on reset: the debug logic too.
  void power_on();

 private:
  static constexpr std::uint32_t kCcr = 0xED14, kVtor = 0xED08, kDemcr = 0xEDFC;
  static constexpr std::uint32_t kCDebugen = 1, kCHalt = 2, kCStep = 4, kCMaskints = 8;
  static constexpr std::uint32_t kMatched = 1u << 24;

  [[nodiscard]] std::uint32_t read_word(std::uint32_t offset, Access who, bool& found);
  void write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Access who, bool& found);
  [[nodiscard]] std::uint32_t word(std::uint32_t offset) const;
  [[nodiscard]] std::uint32_t systick_value() const;
  [[nodiscard]] std::uint32_t icsr() const;
  [[nodiscard]] std::uint32_t shcsr() const;
  void on_tick();
  void restart_count();

  Scheduler& sched_;
  Problems& problems_;
  std::function<double()> cclk_hz_;
  Scheduler::Timer& tick_;
  HaltingDebug* debug_ = nullptr;

  // One bit per exception number.
  std::uint64_t pending_ = 0;
  std::uint64_t active_ = 0;
  static constexpr std::uint64_t bit(int e) { return std::uint64_t{1} << e; }
  std::array<bool, kIrqCount> line_{};
  std::array<std::uint32_t, 2> enabled_{};
  std::array<std::uint8_t, kIrqCount> irq_priority_{};
  std::array<std::uint8_t, 12> shp_{};  // exceptions 4..15

  std::uint32_t ctrl_ = 0;
  std::uint32_t load_ = 0;
  bool countflag_ = false;
  Time period_ = 0;

  // The plain registers of the table (core.cpp), by row.
  std::array<std::uint32_t, 64> values_{};
  std::uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0;
  std::uint32_t shcsr_enables_ = 0;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
  std::uint32_t prigroup_ = 0;
  std::optional<ResetRequest> reset_request_;

  std::uint32_t dhcsr_ = 0;
  bool reset_seen_ = false;    // S_RESET_ST: a reset since DHCSR was last read
  std::uint64_t retired_ = 0;  // instructions retired when DHCSR was last read
  std::uint32_t dcrdr_ = 0;
  std::uint32_t fp_ctrl_ = 0;
  std::array<std::uint32_t, kFpbCode + kFpbLiteral> fp_comp_{};
  std::array<Comparator, kDwtComparators> dwt_{};
  std::uint32_t dwt_ctrl_ = 0;
  std::uint32_t cyccnt_ = 0;  // at cyccnt_since_
  Time cyccnt_since_ = 0;
  bool itm_unlocked_ = false;
};

}  // namespace vboard
