// The LPC1768 image executed instruction by instruction: a Cortex-M3 on Unicorn, against the
// virtual board's models. Unicorn runs the instructions; this class gives it what the chip
// adds around them: the boot ROM's checksum check, reset from the vector table, exception
// entry and return with the NVIC/SysTick model's priorities, PRIMASK and BASEPRI, virtual time
// from the instructions retired, the fast-forward of provably idle loops, the stack's paint and
// guard, and a report (PC, address, symbol) for every fault. The core and Unicorn's set-up are
// in cortex_m3.cpp, the exception model in exceptions.cpp, the fast-forward in
// fast_forward.cpp, the debug port in debug.cpp, the instruction decoding they use in
// thumb.cpp, and the interpreter that runs hot loops without Unicorn in interpreter.cpp.
//
// Cycle model: 1 cycle per instruction retired, 2 more for each taken branch (a block entered
// other than by falling through), 2 more per peripheral register access, 12 for an exception
// entry and 10 for its return. Exceptions are taken between blocks of straight-line code.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "elf_image.hpp"
#include "fault.hpp"
#include "interpreter.hpp"
#include "thumb.hpp"
#include "vboard/board.hpp"

struct uc_struct;

namespace sim::emulator {

struct HandlerFigures {
  std::uint64_t invocations = 0;
  std::uint64_t instructions = 0;  // the handler's own, without handlers that pre-empted it
  std::uint64_t worst = 0;
  [[nodiscard]] double mean() const {
    return invocations == 0 ? 0.0 : static_cast<double>(instructions) / static_cast<double>(invocations);
  }
};

struct Figures {
  std::uint32_t stack_size = 0;  // bytes from the stack's lower limit to the initial SP
  std::uint32_t stack_peak = 0;  // deepest use seen by the paint, over every power cycle
  HandlerFigures systick;
  HandlerFigures i2c0;
  std::uint64_t instructions = 0;          // retired, idle loops fast-forwarded included
  std::uint64_t handler_instructions = 0;  // of those, in exception handlers
  std::uint64_t fast_forwarded = 0;        // instructions skipped by the fast-forward
  [[nodiscard]] double load() const {
    return instructions == 0 ? 0.0
                             : static_cast<double>(handler_instructions) / static_cast<double>(instructions);
  }
};

class CortexM3 final : public vboard::HaltingDebug {
 public:
  // Loads the image into the board's flash (as a programmer does) and resets; throws Fault when
  // the boot ROM would refuse it.
  CortexM3(vboard::Board& board, const std::string& image_path);
  // Runs whatever the board's flash holds (a flash file), without symbols or the stack's guard.
  explicit CortexM3(vboard::Board& board);
  ~CortexM3();
  CortexM3(const CortexM3&) = delete;
  CortexM3& operator=(const CortexM3&) = delete;

  // Runs until virtual time `t` (the first block boundary at or after it); throws Fault.
  void run_until(vboard::Time t);
  // Power-on reset of the CPU: RAM cleared, stack painted, SP and PC from the vector table.
  void reset();
  // A reset of the core alone (as a debugger's): registers from the vector table, NVIC and
  // SysTick from reset; RAM and the peripherals keep their state.
  void reset_core();

  // Virtual time the core has reached (the board's clock follows it at each stop).
  [[nodiscard]] vboard::Time now() const { return cycles_; }
  [[nodiscard]] Figures figures() const;
  // A word of the local SRAM (0 outside it), for tests that read the image's globals.
  [[nodiscard]] std::uint32_t ram_word(std::uint32_t addr) const;
  [[nodiscard]] const ElfImage& image() const { return image_; }

  // For the constructed worst case of the stack: `record` notes the deepest thread-mode SP at
  // a block boundary (and when it was reached); `pend_systick_at` pends SysTick when the CPU
  // reaches that block boundary again in a rerun, so that the tick lands on the deepest point.
  struct DeepestPoint {
    std::uint32_t sp = 0xFFFF'FFFF;
    std::uint32_t pc = 0;
    std::uint64_t instructions = 0;
  };
  void record_deepest(bool on) { record_deepest_ = on; }
  [[nodiscard]] const DeepestPoint& deepest() const { return deepest_; }
  void pend_systick_at(const DeepestPoint& p) { pend_at_ = p; }
  // Off: every idle loop is run instruction by instruction (to show that skipping it changes
  // nothing).
  void fast_forward(bool on) {
    fast_forward_ = on;
    update_idle_skip();
  }
  // On: loops whose blocks all lie in the interpreter's subset (interpreter.hpp) run without
  // Unicorn, block by block with the same bookkeeping; off: Unicorn runs every instruction (to
  // show that the interpreter changes nothing).
  void interpreter(bool on) { interpreter_ = on; }
  // Blocks the interpreter has run since the core was made.
  [[nodiscard]] std::uint64_t interpreted() const { return interpreted_; }

  // The debug port (debug.cpp), as a debugger reaches it on the chip: halting at breakpoints,
  // data watchpoints and single steps, and the registers and memory of the halted core.
  //
  // The registers in the order of the M-profile target description: r0-r12, sp, lr, pc, xpsr,
  // msp, psp, primask, basepri, faultmask, control.
  static constexpr int kDebugRegisters = 23;
  [[nodiscard]] std::uint32_t debug_register(int n) const;
  void set_debug_register(int n, std::uint32_t value);
  // Memory as the CPU's bus sees it: flash, the SRAMs, and peripheral registers read and written
  // through the board's bus (with their side effects). Flash is written as a programmer writes
  // it. False, with nothing done, when a byte of the range is where nothing answers.
  [[nodiscard]] bool debug_read(std::uint32_t addr, std::span<std::uint8_t> out);
  [[nodiscard]] bool debug_write(std::uint32_t addr, std::span<const std::uint8_t> in);
  // Breakpoints halt before the instruction at `addr` runs; the hardware kind is limited to the
  // six instruction comparators. False when none is free (or, removing, none was set).
  [[nodiscard]] bool set_breakpoint(std::uint32_t addr, bool hardware, bool on);
  enum class WatchKind { Write, Read, Access };
  // Watchpoints use the four DWT comparators. They halt before an access from a function that
  // holds the range's address (or a base below it) in its literal pool, and after the block of
  // any other access (through a pointer), as the DWT's imprecise halt does.
  [[nodiscard]] bool set_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind, bool on);
  void clear_debug_points();
  struct Halt {
    enum class Why { Breakpoint, Watchpoint, Step, Request, VectorCatch } why = Why::Step;
    std::uint32_t addr = 0;  // the watchpoint's data address
    WatchKind kind = WatchKind::Write;
    bool before_access = false;  // a watchpoint halted before the accessing instruction
  };
  // A debugger halts the core while the boot ROM waits in the boot loader: it stops in the boot
  // ROM, and runs from there (or from where the debugger puts it) when resumed.
  void halt_in_boot_rom();
  // The boot ROM waits in its boot loader (no valid code, or ISP asked for): the core shows
  // where, at the loader's idle loop on the boot ROM's stack, for a debugger to look at; a
  // reset vector's fault is not the core's then (it never ran it).
  void enter_boot_loader();
  [[nodiscard]] bool in_boot_loader() const;
  // While the boot loader has the chip, virtual time runs without the core: its clock follows.
  void idle_until(vboard::Time t) { cycles_ = std::max(cycles_, t); }
  [[nodiscard]] bool halt_pending() const { return halt_requested_; }
  // The SRAMs and flash as the boot ROM's own code reads and writes them (for the boot loader).
  [[nodiscard]] vboard::ChipMemory& boot_rom_memory();
  // Whether the image called the boot ROM to reinvoke ISP (the run stopped there); once.
  [[nodiscard]] bool take_isp_request() { return std::exchange(isp_requested_, false); }
  // Why the last run_until or step ended early (at a breakpoint or watchpoint), once.
  [[nodiscard]] std::optional<Halt> take_halt();
  // Runs one instruction; an exception taken before it counts as the step (the core halts on
  // the handler's first instruction). Throws Fault.
  void step();

  // The halting debug registers (DHCSR, DCRSR, DCRDR) reach the core here. A halt requested
  // through DHCSR ends the run before the next block (Halt::Why::Request); the core then counts
  // as halted until resumed through DHCSR or run again.
  [[nodiscard]] bool halted() const override { return debug_halted_; }
  void request_halt() override;
  void request_resume(bool step) override;
  // A probe programmed the FPB or DWT through the access port: its comparators become the
  // core's hardware breakpoints and watchpoints (debug_points.cpp).
  void debug_points_changed() override;
  [[nodiscard]] std::uint64_t retired() const override { return instructions_; }
  [[nodiscard]] std::uint32_t core_register(unsigned regsel) const override;
  void set_core_register(unsigned regsel, std::uint32_t value) override;
  // Pending interrupts held back while the debugger steps or runs the core (C_MASKINTS, as the
  // debugger's maskisr asks): NMI and faults are still taken.
  void mask_interrupts(bool on) {
    mask_interrupts_ = on;
    irq_check_ = true;
  }
  // An exception that the core would take before its next instruction, the debugger's mask
  // aside (for maskisr auto, which lets it run before a step).
  [[nodiscard]] bool exception_pending() const {
    return board_.core.anything_pending() && board_.core.next_exception(execution_priority(false)) != 0;
  }
  [[nodiscard]] bool breakpoint_at(std::uint32_t addr) const { return breakpoint_in(addr & ~1u, 1); }

 private:
  struct Block {
    std::uint32_t size = 0;  // bytes; 0 while not yet decoded
    thumb::BlockShape shape;
    std::uint16_t backoff = 0;  // idle checks to skip at this loop head
    std::uint16_t failures = 0;
    // The interpreter's: 0 not yet decoded, 1 outside its subset, else 2 + the first op's index
    // in ops_; and, as a loop head, the entries to skip after stretches too short to pay.
    std::uint32_t ops = 0;
    std::uint16_t run_backoff = 0;
    std::uint16_t run_failures = 0;
  };
  struct Active {
    int exception = 0;
    std::uint64_t instructions_at_entry = 0;
    std::uint64_t nested = 0;  // instructions of handlers that pre-empted this one
  };
  static constexpr unsigned kWatchBlocks = 32;  // longest loop iteration the idle check follows
  struct Watch {
    bool on = false;
    std::uint32_t head = 0;
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    vboard::Time entry_branch = 0;  // what entering the head cost at the start
    unsigned blocks = 0;
    bool clean = true;         // no RAM written but the stack below the head's SP, only stable reads
    bool stable_reads = true;  // of peripheral registers
    std::array<std::uint32_t, 16> regs{};
    // For a display fill loop: the blocks run (head first), their store instructions, the
    // writes to SSP1's FIFO, and the shifter's phase at the head.
    std::array<std::uint32_t, kWatchBlocks> path{};
    unsigned path_length = 0;
    unsigned stores = 0;
    unsigned fifo_writes = 0;
    std::uint32_t fifo_value = 0;
    bool other_writes = false;  // to a peripheral register other than the FIFO
    vboard::Ssp::Phase phase;
  };
  // Passes of a display fill loop followed so far, and where each began.
  struct FillChain {
    unsigned passes = 0;
    std::uint32_t head = 0;
    int counter = -1;
    std::uint32_t value = 0;
    struct Head {
      vboard::Time cycles = 0;
      std::uint64_t instructions = 0;
      vboard::Ssp::Phase phase;
    };
    std::array<Head, 17> at{};  // the chain's heads, the start first
  };

  friend struct Hooks;  // Unicorn's callbacks
  friend struct InterpreterBus;
  friend struct DebugHooks;

  struct Breakpoint {
    std::uint32_t addr;
    bool hardware;
    std::size_t hook;  // Unicorn's handle
  };
  struct DataWatch {
    std::uint32_t addr;
    std::uint32_t length;
    WatchKind kind;
    std::size_t hook;  // Unicorn's handle
  };
  // How far above a base from a literal pool an instruction's offset reaches (LDR's imm12).
  static constexpr std::uint32_t kLiteralReach = 4096;
  [[nodiscard]] const DataWatch* watch_matching(std::uint32_t addr, std::uint32_t length, bool store) const;
  [[nodiscard]] bool in_watched_code(std::uint32_t addr) const;
  void hook_watched_code();
  // Idle loops are skipped under watchpoints too: a skipped pass repeats the pass followed before
  // it, which made the same loads and stores (a watched one halted the core there).
  void update_idle_skip() { idle_skip_ = fast_forward_; }
  // A breakpoint in [addr, addr + size): a loop through that block is never skipped.
  [[nodiscard]] bool breakpoint_in(std::uint32_t addr, std::uint32_t size) const {
    for (const Breakpoint& b : breakpoints_)
      if (b.addr - addr < size) return true;
    return false;
  }
  // After a halt inside a block that on_block counted whole: the instructions not run are taken
  // back, so that resuming there counts them once.
  void settle_halt();
  // Under halting debug (a probe's): the halt's DFSR bit and DHCSR.C_HALT, and for a watchpoint its
  // DWT comparator's MATCHED (debug_points.cpp).
  void record_halt(const Halt& h);
  void run_blocks();
  void restart();  // registers and exception state from reset
  void drop_translations();
  void end_stepping();  // the step hook goes before the core runs freely
  void start();         // Unicorn's set-up and the first reset
  void map_boot_rom();  // boot_rom.cpp
  void iap_call();      // the boot ROM's IAP entry, called (boot_rom.cpp)
  void follow_flash();  // decoded code dropped when the flash changed under it

  void on_block(std::uint32_t addr, std::uint32_t size);
  // The interpreter (interpreter.cpp). `hands_over`: whether Unicorn should stop before the
  // block at `addr` for the interpreter to run from there. `interpret` runs blocks from `at`
  // until one is outside the subset (true: Unicorn takes over there at once) or a block's
  // bookkeeping stopped the core (false: the run loop looks at why, as after Unicorn's stop).
  [[nodiscard]] bool hands_over(std::uint32_t addr, std::uint32_t size);
  [[nodiscard]] bool interpreter_may_run() const;
  [[nodiscard]] bool free_of_debug_points(std::uint32_t addr, std::uint32_t size) const;
  [[nodiscard]] const thumb::Op* block_ops(std::uint32_t addr, Block& b);
  [[nodiscard]] bool interpret(std::uint32_t at);
  bool between_blocks(std::uint32_t addr);  // false when the block must not run now
  void idle_check(std::uint32_t addr, Block& b, bool fresh);
  std::uint64_t skip_passes(vboard::Time per, std::uint64_t instructions,
                            std::uint64_t most = ~std::uint64_t{0});
  void start_watch(std::uint32_t addr, const Block& b);
  void watch_stores(const Block& b);
  void guard_stack(std::uint32_t addr, const Block& b);
  enum class Fill { No, Chained, Skipped };
  Fill fill_pass(std::uint32_t head, const std::array<std::uint32_t, 16>& regs);
  void on_interrupt(std::uint32_t intno);
  std::uint32_t peripheral_read(std::uint32_t addr, unsigned size);
  void peripheral_write(std::uint32_t addr, unsigned size, std::uint32_t value);
  void after_peripheral_access();
  void take_reset_request();

  void enter_exception(int exception, std::uint32_t return_addr);
  void return_from_exception(std::uint32_t exc_return);
  void take_svc(std::uint32_t return_addr);
  // CFSR bits of the faults the core takes.
  static constexpr std::uint32_t kIaccviol = 1u << 0, kIbuserr = 1u << 8, kPreciserr = 1u << 9,
                                 kImpreciserr = 1u << 10, kUndefinstr = 1u << 16, kInvstate = 1u << 17,
                                 kNocp = 1u << 19, kUnaligned = 1u << 24, kDivbyzero = 1u << 25;
  // A fault of the instruction at `at` (for an imprecise one, where the core goes on): taken as
  // the chip takes it, by its configurable handler or escalated to HardFault, with CFSR, HFSR and
  // BFAR recorded. When the handler it reaches only spins (as this instrument's do), the run
  // stops at the fault with `report` instead: that is how the instrument shows a fault, and the
  // core is left at the faulting instruction for a debugger. Lockup stops the run too.
  // Without `at` (the faulting instruction is not known), the status is recorded and the run stops.
  void take_fault(std::uint32_t cfsr, std::optional<std::uint32_t> bfar, std::optional<std::uint32_t> at,
                  std::string report);
  // The handler at `vector` does nothing but spin: hints and branches back into itself.
  [[nodiscard]] bool handler_spins(std::uint32_t vector) const;
  // Whether DEMCR catches the fault exception taken (the core then halts in its handler).
  [[nodiscard]] bool vector_caught(int exception, std::uint32_t cfsr) const;
  void fault_from(int uc_error);  // Unicorn's error (uc_err) at a fetch, a load or a store
  // The instruction of the running block whose load or store reaches `addr`, with the registers
  // as they are before it (as when an access faults); nullopt when none or several do.
  [[nodiscard]] std::optional<std::uint32_t> accessing_instruction(std::uint32_t addr, bool write) const;
  // CCR's DIV_0_TRP and UNALIGN_TRP: code hooks on the instructions they make fault, set only
  // while a trap is enabled (Unicorn implements neither), and the fault one of them found.
  static constexpr std::uint32_t kCcr = 0xE000'ED14, kUnalignTrp = 1u << 3, kDiv0Trp = 1u << 4;
  void follow_traps();
  // Hooks the block's multiple loads and stores not hooked before (their address alignment is
  // checked before they run); true when it added one, and the block must be translated again.
  [[nodiscard]] bool hook_multiples(std::uint32_t addr, std::uint32_t size);
  std::vector<std::uint32_t> multiples_;  // hooked, sorted
  bool retranslate_ = false;              // the block restart_at_ names
  bool before_block_ = false;             // hole_read_, imprecise_, traps_changed_ or retranslate_ set
  // A load where nothing answers in a peripheral window, and the registers before it.
  static constexpr int kHoleRegisters = 16;
  struct HoleRead {
    std::uint32_t addr;
    std::array<std::uint32_t, kHoleRegisters> regs;
  };
  std::optional<HoleRead> hole_read_;
  std::optional<std::uint32_t> fault_at_;  // the instruction a stopping fault leaves the core at
  void attend_before(std::uint32_t addr);
  void hook_traps(std::uint32_t ccr);
  std::uint32_t traps_ = 0;       // the CCR trap bits hooked
  bool traps_changed_ = false;    // CCR written: hooked before the next block
  std::uint32_t restart_at_ = 1;  // the block that stop came before (1: none)
  std::vector<std::size_t> trap_hooks_;
  struct Trap {
    std::uint32_t cfsr;
    std::uint32_t at;
  };
  std::optional<Trap> trap_;
  // A store where nothing answers, from a peripheral window: taken before the next block
  // (imprecise, as a buffered store's bus error is on the chip).
  std::optional<std::string> imprecise_;
  friend struct TrapHooks;
  // [addr, addr + size) in one of the SRAMs, or nullptr.
  [[nodiscard]] std::uint8_t* stack_memory(std::uint32_t addr, std::uint32_t size);
  [[nodiscard]] std::uint32_t vector(int exception) const;
  [[nodiscard]] int active_priority() const;
  // With `debugger_mask`, a debugger's interrupt mask (maskisr, C_MASKINTS) counts: it holds
  // interrupts back, never faults or SVC.
  [[nodiscard]] int execution_priority(bool debugger_mask = true) const;

  Block& block_info(std::uint32_t addr, std::uint32_t size);
  // The halfwords of [addr, addr + size) in flash or RAM (0 elsewhere) into `out`.
  void fetch(std::uint32_t addr, std::uint32_t size, std::vector<std::uint16_t>& out) const;
  [[nodiscard]] std::uint16_t code16(std::uint32_t addr) const;
  // The core's registers, by Unicorn's ids. r0-r15 and xPSR have one home at a time: Unicorn's
  // CPU, or `file_` while the interpreter runs blocks itself (`file_live_`); every reader and
  // writer of registers comes through here, so neither copy can fall behind the other.
  [[nodiscard]] std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t v);
  void read_regs(std::span<const int> ids, std::span<std::uint32_t> out) const;
  void write_regs(std::span<const int> ids, std::span<const std::uint32_t> values);
  void read_watch_regs(std::array<std::uint32_t, 16>& out) const;
  // Ends Unicorn's run at the next block boundary (its run loop then decides what follows); the
  // interpreter stops before its next block likewise.
  void stop_core();

  void stop(std::string why);  // ends the run with a fault report
  [[nodiscard]] std::string where(std::uint32_t addr) const;
  // "by the instruction at PC (symbol)" for the access of `addr` in the running block, found by
  // the addresses its loads or stores take with the registers as they are; the block's start
  // when no single instruction fits.
  // With `any_push`, the block's one push is the culprit (its SP has moved on since).
  [[nodiscard]] std::string culprit(std::uint32_t addr, bool write, bool any_push = false) const;
  void scan_stack();
  [[nodiscard]] std::uint32_t painted_depth() const;

  vboard::Board& board_;
  ElfImage image_;
  uc_struct* uc_ = nullptr;
  // r0-r12, sp, lr, pc (without the Thumb bit) and xPSR, while the interpreter holds them.
  static constexpr std::size_t kFileXpsr = 16;
  std::array<std::uint32_t, 17> file_{};
  bool file_live_ = false;
  bool core_stopped_ = false;           // stop_core() since the interpreter last looked
  std::vector<std::uint8_t>& flash_;    // the board's
  std::uint64_t flash_generation_ = 0;  // of the flash the decoded blocks came from
  std::vector<std::uint8_t> ram_;       // local SRAM, 32 KiB at 0x1000'0000
  std::vector<std::uint8_t> ahb_ram_;   // AHB SRAM banks, 32 KiB at 0x2007'C000
  std::vector<std::uint8_t> boot_rom_;  // 8 KiB at 0x1FFF'0000: its entry points return at once
  std::vector<Block> blocks_;           // by halfword of flash
  std::vector<std::uint16_t> code_;     // the block being decoded

  std::uint32_t initial_sp_ = 0;
  std::uint32_t stack_limit_ = 0;
  std::uint32_t paint_from_ = 0;
  bool painted_ = false;

  vboard::Time cycles_ = 0;
  vboard::Time stop_at_ = 0;
  vboard::Time deadline_ = 0;  // first time at which something must be looked at between blocks
  bool irq_check_ = true;      // look for an exception to take at the next block boundary
  bool stop_requested_ = false;
  std::uint32_t stopped_at_ = 0;          // the block a stop came before
  std::uint32_t prev_end_ = 0;            // where falling through the last block leads
  std::uint32_t prev_addr_ = 0;           // start of the last block
  std::optional<std::uint32_t> suspect_;  // SP a block may leave below the stack's limit
  void overflow(std::uint32_t addr, std::uint32_t sp, const std::string& by);
  std::optional<std::string> fault_;
  std::uint64_t invalid_addr_ = 0;

  std::vector<Active> active_;
  std::uint64_t instructions_ = 0;
  Figures figures_;
  Watch watch_;
  FillChain fill_;
  std::uint32_t watch_from_ = 1;  // an exception returns here: an iteration may start (1: none)

  bool fast_forward_ = true;
  bool interpreter_ = true;
  std::vector<thumb::Op> ops_;      // the decoded blocks' instructions, in runs
  std::uint32_t interpret_at_ = 1;  // Unicorn stopped before this block for the interpreter (1: none)
  // The interpreter left the rest of this block to Unicorn (an instruction it refused): the
  // block's bookkeeping is done, so Unicorn's block hook skips it once there (1: none).
  std::uint32_t resume_inside_ = 1;
  std::uint64_t interpreted_ = 0;
  bool idle_skip_ = true;  // fast-forward on
  std::vector<Breakpoint> breakpoints_;
  std::vector<DataWatch> data_watches_;
  std::optional<Halt> halt_;
  struct CodeSpan {
    std::uint32_t begin, end;
    std::size_t hook;  // Unicorn's handle
  };
  std::vector<CodeSpan> watched_code_;  // functions that reach a watched range, hooked
  std::uint32_t resume_watch_ = 1;      // the access halted at runs first (1: none)
  std::uint32_t resume_from_ = 1;       // a breakpoint here lets the first pass run (1: none)
  std::uint32_t step_from_ = 1;
  int step_seen_ = 0;
  class BootRomMemory;
  std::unique_ptr<vboard::ChipMemory> boot_rom_memory_;
  struct ProbePoint {
    std::uint32_t addr;
    std::uint32_t length;  // 0: a breakpoint
    WatchKind kind;
  };
  std::vector<ProbePoint> probe_points_;  // set from the FPB and DWT
  bool isp_requested_ = false;
  bool iap_returns_ = false;  // the IAP call is done: its block runs next
  bool halt_requested_ = false;
  bool vector_caught_ = false;  // the halt requested is DEMCR's vector catch
  bool mask_interrupts_ = false;
  bool stepping_ = false;
  std::size_t step_hook_ = 0;  // kept between steps: adding it retranslates every block
  bool debug_halted_ = false;
  bool record_deepest_ = false;
  DeepestPoint deepest_;
  std::optional<DeepestPoint> pend_at_;
};

}  // namespace sim::emulator
