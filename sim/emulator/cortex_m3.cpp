// The emulated Cortex-M3's core: Unicorn's set-up and hooks, reset, the run loop between
// blocks, the peripheral accesses onto the board's bus, the stack's paint and guard, and the
// fault report. The exception model is in exceptions.cpp, the fast-forward of idle loops in
// fast_forward.cpp, the instruction decoding both use in thumb.cpp.
#include "cortex_m3.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "cortex_m3_detail.hpp"
#include "vboard/memory_map.hpp"

namespace sim::emulator {

using namespace detail;

namespace {

using vboard::kPeripheralWindows;

// What a faulting peripheral load keeps of the registers: all but PC (Unicorn's is the block's).
constexpr std::array<int, 16> kHoleIds = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                          UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                          UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                          UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};

// Where a run never goes: Unicorn's "until" address.
constexpr std::uint64_t kNowhere = 0x7FFF'FFF0;

constexpr std::uint32_t kPaint = 0xC5AC'CE55;

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw Fault(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

}  // namespace

struct Hooks {
  static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    static_cast<CortexM3*>(self)->on_block(static_cast<std::uint32_t>(address), size);
  }
  static void interrupt(uc_engine*, std::uint32_t intno, void* self) {
    static_cast<CortexM3*>(self)->on_interrupt(intno);
  }
  static bool invalid(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* self) {
    static_cast<CortexM3*>(self)->invalid_addr_ = address;
    return false;
  }
  static std::uint64_t read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    return cpu.peripheral_read(static_cast<std::uint32_t>(offset), size);
  }
  static void write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    static_cast<CortexM3*>(self)->peripheral_write(static_cast<std::uint32_t>(offset), size,
                                                   static_cast<std::uint32_t>(value));
  }
};

// Unicorn's MMIO callbacks get the offset in their window; each window has its own trampoline
// so that the bus sees the absolute address.
template <std::size_t W>
struct WindowHooks {
  static std::uint64_t read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self) {
    return Hooks::read(uc, kPeripheralWindows[W].base + offset, size, self);
  }
  static void write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Hooks::write(uc, kPeripheralWindows[W].base + offset, size, value, self);
  }
};

CortexM3::CortexM3(vboard::Board& board)
    : board_(board),
      flash_(board.flash.memory()),
      ram_(kRamSize),
      ahb_ram_(kAhbRamSize),
      blocks_(ElfImage::kFlashSize / 2),
      // No image: no stack's limit to guard, and no paint.
      stack_limit_(kRamBase),
      paint_from_(kRamBase + kRamSize) {
  start();
}

CortexM3::CortexM3(vboard::Board& board, const std::string& image_path)
    : board_(board),
      image_(image_path),
      flash_(board.flash.memory()),
      ram_(kRamSize),
      ahb_ram_(kAhbRamSize),
      blocks_(ElfImage::kFlashSize / 2) {
  // The boot ROM starts user code only when the first eight vector words sum to zero.
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 8; ++i) sum += word(image_.flash(), 4 * i);
  if (sum != 0)
    throw Fault("boot ROM refuses the image: vector checksum (entry 7) is " + hex(word(image_.flash(), 28)) +
                ", needs " + hex(word(image_.flash(), 28) - sum));
  board_.flash.load(image_.flash());

  initial_sp_ = word(flash_, 0);
  if (initial_sp_ > kAhbRamBase && initial_sp_ <= kAhbRamBase + kAhbRamSize) {
    // A stack in the AHB SRAM (test images that also run where no local SRAM is): unguarded.
    stack_limit_ = kRamBase;
    paint_from_ = initial_sp_ = kRamBase + kRamSize;
    start();
    return;
  }
  const auto limit = image_.section(".stack");
  const auto bss_end = image_.symbol("__bss_end");
  stack_limit_ = limit.value_or(bss_end.value_or(kRamBase));
  paint_from_ = bss_end.value_or(stack_limit_);
  if (initial_sp_ <= stack_limit_ || initial_sp_ > kRamBase + kRamSize || paint_from_ < kRamBase)
    throw Fault("image's initial SP " + hex(initial_sp_) + " is not above its stack's limit in RAM");
  figures_.stack_size = initial_sp_ - stack_limit_;
  start();
}

void CortexM3::start() {
  flash_generation_ = board_.flash.generation();
  (void)board_.flash.take_changed();
  // Thumb mode and the Cortex-M3 by name: the M-class mode alone selects a newer core.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
  check(uc_mem_map_ptr(uc_, ElfImage::kFlashBase, ElfImage::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                       flash_.data()),
        "map flash");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
  check(uc_mem_map_ptr(uc_, kAhbRamBase, kAhbRamSize, UC_PROT_ALL, ahb_ram_.data()), "map AHB RAM");
  map_boot_rom();
  [this]<std::size_t... W>(std::index_sequence<W...>) {
    (check(uc_mmio_map(uc_, kPeripheralWindows[W].base, kPeripheralWindows[W].size, WindowHooks<W>::read,
                       this, WindowHooks<W>::write, this),
           "map peripherals"),
     ...);
  }
  (std::make_index_sequence<kPeripheralWindows.size()>{});

  uc_hook h = 0;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0),
        "hook blocks");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::interrupt), this, 1, 0),
        "hook exceptions");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Hooks::invalid), this, 1, 0),
        "hook faults");
  reset();
  board_.core.attach(this);
}

CortexM3::~CortexM3() {
  board_.core.attach(nullptr);
  if (uc_ != nullptr) uc_close(uc_);
}

namespace {

// Where a register lives while the interpreter holds the core: the file's index, 17-20 for the
// masks and CONTROL (kept beside it: no interpreted instruction writes them), kFlags for the
// flags alone, kUnicorn for those left to Unicorn. MSP is SP: the interpreter runs only on the
// main stack.
constexpr std::array<std::int16_t, CortexM3::kRegisterIds> slots() {
  std::array<std::int16_t, CortexM3::kRegisterIds> s{};
  for (auto& v : s) v = CortexM3::kUnicorn;
  for (int r = 0; r <= 12; ++r)
    s[static_cast<std::size_t>(UC_ARM_REG_R0) + static_cast<std::size_t>(r)] = static_cast<std::int16_t>(r);
  s[UC_ARM_REG_SP] = s[UC_ARM_REG_MSP] = 13;
  s[UC_ARM_REG_LR] = 14;
  s[UC_ARM_REG_PC] = 15;
  s[UC_ARM_REG_XPSR] = 16;
  s[UC_ARM_REG_PRIMASK] = 17;
  s[UC_ARM_REG_BASEPRI] = 18;
  s[UC_ARM_REG_FAULTMASK] = 19;
  s[UC_ARM_REG_CONTROL] = 20;
  s[UC_ARM_REG_APSR_NZCV] = CortexM3::kFlags;
  return s;
}
static_assert(UC_ARM_REG_ENDING <= CortexM3::kRegisterIds);

}  // namespace

// NOLINTNEXTLINE(cert-err58-cpp): constant-initialized from a constexpr function, no code runs
const std::array<std::int16_t, CortexM3::kRegisterIds> CortexM3::kSlots = slots();

std::uint32_t CortexM3::unicorn_reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void CortexM3::set_reg(int id, std::uint32_t v) {
  if (file_live_) {
    const int i = kSlots[static_cast<std::size_t>(id)];
    if (i >= 0 && i <= 16) {
      // PC as Unicorn keeps it, without the Thumb bit (every writer of PC sets it).
      file_[static_cast<std::size_t>(i)] = i == 15 ? v & ~1u : v;
      return;
    }
    if (i == kFlags) {
      file_[kFileXpsr] = (file_[kFileXpsr] & ~kNzcv) | (v & kNzcv);
      return;
    }
    if (i > 16) masks_[static_cast<std::size_t>(i - 17)] = v;  // and Unicorn's, written through
  }
  uc_reg_write(uc_, id, &v);
}

void CortexM3::read_regs(std::span<const int> ids, std::span<std::uint32_t> out) const {
  if (file_live_) {
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = reg(ids[i]);
    return;
  }
  // One batch: each register call into the emulator has a fixed cost.
  std::array<void*, 24> ptrs{};
  for (std::size_t i = 0; i < ids.size(); ++i) ptrs.at(i) = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), ptrs.data(), static_cast<int>(ids.size()));
}

void CortexM3::write_regs(std::span<const int> ids, std::span<const std::uint32_t> values) {
  if (file_live_) {
    for (std::size_t i = 0; i < ids.size(); ++i) set_reg(ids[i], values[i]);
    return;
  }
  std::array<const void*, 24> ptrs{};
  for (std::size_t i = 0; i < ids.size(); ++i) ptrs.at(i) = &values[i];
  uc_reg_write_batch(uc_, const_cast<int*>(ids.data()), const_cast<void* const*>(ptrs.data()),
                     static_cast<int>(ids.size()));
}

void CortexM3::stop_core() {
  core_stopped_ = true;
  uc_emu_stop(uc_);
}

void CortexM3::reset() {
  fault_.reset();  // a power cycle ends the fault's state along with everything else
  follow_flash();
  if (painted_) scan_stack();
  painted_ = true;
  // A tool may have written another image since: the paint reaches its initial SP, when that
  // lies in the stack's RAM.
  const std::uint32_t sp = word(flash_, 0);
  initial_sp_ = sp >= paint_from_ && sp <= kRamBase + kRamSize ? sp : paint_from_;
  std::fill(ram_.begin(), ram_.end(), 0);
  std::fill(ahb_ram_.begin(), ahb_ram_.end(), 0);
  for (std::uint32_t a = paint_from_; a + 4 <= initial_sp_; a += 4)
    std::memcpy(&ram_[a - kRamBase], &kPaint, 4);
  restart();
}

void CortexM3::reset_core() {
  board_.core.reset();  // the system control space but its debug logic
  restart();
}

void CortexM3::restart() {
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_XPSR, 0x0100'0000);  // Thumb, thread mode, flags clear
  set_reg(UC_ARM_REG_SP, word(flash_, 0));
  const std::uint32_t entry = word(flash_, 4);
  // The core faults at once (a board in the boot loader never runs it).
  if ((entry & 1) == 0) fault_ = "reset vector " + hex(entry) + " has no Thumb bit";
  set_reg(UC_ARM_REG_PC, entry);
  active_.clear();
  watch_ = {};
  suspect_.reset();
  prev_end_ = prev_addr_ = entry & ~1u;
  cycles_ = std::max(cycles_, board_.now());
  irq_check_ = true;
  hole_read_.reset();  // a fault not yet taken is gone with the reset
  imprecise_.reset();
  before_block_ = traps_changed_ = retranslate_ = false;
  restart_at_ = 1;
  follow_traps();  // CCR from reset
  // A reset ends Debug state (a halt, or a request not yet taken, is gone) unless DEMCR.VC_CORERESET
  // under halting debug halts the core again on its reset vector.
  debug_halted_ = halt_requested_ = vector_caught_ = false;
  halt_.reset();
  if (board_.core.debug_enabled() && (board_.core.demcr() & 1) != 0) {
    board_.core.record_debug_event(8);  // DFSR.VCATCH
    debug_halted_ = true;
  }
}

// Bytes of the stack below the initial SP that no longer hold the paint.
std::uint32_t CortexM3::painted_depth() const {
  std::uint32_t a = paint_from_;
  while (a + 4 <= initial_sp_ && word(ram_, a - kRamBase) == kPaint) a += 4;
  return initial_sp_ - a;
}

void CortexM3::scan_stack() {
  figures_.stack_peak = std::max(figures_.stack_peak, painted_depth());
}

Figures CortexM3::figures() const {
  Figures f = figures_;
  f.stack_peak = std::max(f.stack_peak, painted_depth());
  f.instructions = instructions_;
  return f;
}

std::string CortexM3::culprit(std::uint32_t addr, bool write, bool any_push) const {
  std::array<std::uint32_t, 16> r{};
  for (int i = 0; i < 13; ++i) r[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_R0 + i);
  r[13] = reg(UC_ARM_REG_SP);
  r[14] = reg(UC_ARM_REG_LR);
  int found = 0;
  std::uint32_t at = 0;
  for (std::uint32_t a = prev_addr_; a < prev_end_;) {
    const std::uint16_t h = code16(a);
    const bool wide = thumb::is_wide(h);
    r[15] = a;
    const thumb::Access x = thumb::access(h, wide ? code16(a + 2) : 0, r);
    if (any_push ? thumb::is_push(h) : x.length != 0 && x.store == write && addr - x.address < x.length) {
      ++found;
      at = a;
    }
    a += wide ? 4 : 2;
  }
  if (found == 1) return "by the instruction at " + hex(at) + where(at);
  return "by the code from " + hex(prev_addr_) + where(prev_addr_);
}

std::uint8_t* CortexM3::stack_memory(std::uint32_t addr, std::uint32_t size) {
  // Offsets from each base, so that a range wrapping past the top of the address space is none.
  if (addr - kRamBase < kRamSize && size <= kRamBase + kRamSize - addr) return &ram_[addr - kRamBase];
  if (addr - kAhbRamBase < kAhbRamSize && size <= kAhbRamBase + kAhbRamSize - addr)
    return &ahb_ram_[addr - kAhbRamBase];
  return nullptr;
}

std::uint32_t CortexM3::ram_word(std::uint32_t addr) const {
  if (addr < kRamBase || addr + 4 > kRamBase + kRamSize) return 0;
  return word(ram_, addr - kRamBase);
}

std::string CortexM3::where(std::uint32_t addr) const {
  const std::string s = image_.describe(addr);
  return s.empty() ? "" : " (" + s + ")";
}

void CortexM3::stop(std::string why) {
  if (!fault_) fault_ = std::move(why);
  before_block_ = true;  // no block runs after it
  stop_core();
}

void CortexM3::follow_flash() {
  if (flash_generation_ == board_.flash.generation()) return;
  flash_generation_ = board_.flash.generation();
  const vboard::Flash::Span s = board_.flash.take_changed();
  if (s.begin == s.end) return;
  std::fill(blocks_.begin() + s.begin / 2, blocks_.begin() + (s.end + 1) / 2, Block{});
  if (ops_.size() > (1u << 20)) {  // runs of blocks decoded before: dropped once they pile up
    for (Block& b : blocks_) b.ops = 0;
    ops_.clear();
  }
  (void)uc_ctl_remove_cache(uc_, s.begin, s.end);
  if ((traps_ & kDiv0Trp) != 0) hook_traps(traps_);  // the divides may have moved
}

void CortexM3::run_until(Time t) {
  follow_flash();
  if (fault_) throw Fault(*fault_);
  if (cycles_ >= t) return;
  end_stepping();
  stop_at_ = t;
  debug_halted_ = false;
  deadline_ = 0;      // look at the board before the first block
  watch_.on = false;  // the board may have been changed from outside since the last stop
  stop_requested_ = false;
  run_blocks();
}

void CortexM3::run_blocks() {
  // cppcheck-suppress knownConditionTrueFalse ; the hooks set these while uc_emu_start runs
  follow_traps();      // a debugger may have written CCR
  bool go_on = false;  // the interpreter handed the core back between instructions: Unicorn runs on
  while (go_on || (!stop_requested_ && !fault_ && !halt_)) {
    go_on = false;
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    invalid_addr_ = 0;
    const uc_err e = uc_emu_start(uc_, pc | 1, kNowhere, 0, 0);
    resume_inside_ = 1;
    if (interpret_at_ != 1 && interpret(std::exchange(interpret_at_, 1))) {
      go_on = true;
      continue;
    }
    // Stopped in the block hook, before the block: Unicorn's PC may still be where the chained
    // blocks before it began (it is when a code hook is set anywhere), so it is set here.
    // cppcheck-suppress knownConditionTrueFalse ; the block hook sets it while uc_emu_start runs
    if (stop_requested_ && reg(UC_ARM_REG_PC) != stopped_at_) set_reg(UC_ARM_REG_PC, stopped_at_ | 1);
    // cppcheck-suppress knownConditionTrueFalse ; the hooks set fault_ while uc_emu_start runs
    if (fault_) {
      // A stop from the block hook leaves Unicorn's PC at that block: the core stays at the fault.
      if (fault_at_) set_reg(UC_ARM_REG_PC, *std::exchange(fault_at_, std::nullopt) | 1);
      break;
    }
    if (restart_at_ != 1) {  // stopped before a block for new hooks: it runs next
      const std::uint32_t at = std::exchange(restart_at_, 1);
      if (std::exchange(retranslate_, false)) (void)uc_ctl_remove_cache(uc_, at, at + 2);
      follow_traps();
      set_reg(UC_ARM_REG_PC, at | 1);
      continue;
    }
    if (iap_returns_) {  // an IAP call ran: its return runs on a fresh translation of flash
      set_reg(UC_ARM_REG_PC, kIapBlock | 1);
      follow_flash();
      continue;
    }
    if (board_.core.reset_requested()) {
      take_reset_request();
      if (cycles_ < stop_at_) stop_requested_ = false;
      continue;
    }
    if (trap_) {  // CCR's trap, before the instruction
      const Trap t = *std::exchange(trap_, std::nullopt);
      set_reg(UC_ARM_REG_PC, t.at | 1);
      settle_halt();
      take_fault(t.cfsr, {}, t.at,
                 std::string(t.cfsr == kDivbyzero ? "division by zero (CCR.DIV_0_TRP)"
                                                  : "unaligned access (CCR.UNALIGN_TRP)") +
                     " at " + hex(t.at) + where(t.at));
      continue;
    }
    if (e != UC_ERR_OK) fault_from(e);
  }
  if (halt_) {
    settle_halt();
    record_halt(*halt_);
    debug_halted_ = true;
  }
  if (fault_) throw Fault(*fault_);
  board_.sched.run_until(cycles_);
}

// Unicorn stopped at an access or fetch where nothing answers, or at an instruction it does
// not decode. A load's bus fault is precise (BFAR holds the address), a store's imprecise (the
// core has gone on past it, as a buffered store's error reaches it late); a fetch's is an
// instruction bus error, or a MemManage fault where the memory map forbids execution. Unicorn
// leaves the registers as they were before the access, but PC at the block's start: the
// instruction is found by the address it reaches.
void CortexM3::fault_from(int uc_error) {
  const auto e = static_cast<uc_err>(uc_error);
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  const auto addr = static_cast<std::uint32_t>(invalid_addr_);
  if (e == UC_ERR_INSN_INVALID) {
    if ((reg(UC_ARM_REG_XPSR) & (1u << 24)) == 0)  // in ARM state, after a branch to an even address
      return take_fault(kInvstate, {}, pc, "branch to ARM state (no Thumb bit) at " + hex(pc) + where(pc));
    return take_fault(kUndefinstr, {}, pc, "undefined instruction at " + hex(pc) + where(pc));
  }
  if (e == UC_ERR_FETCH_UNMAPPED || e == UC_ERR_FETCH_PROT)
    return take_fault(
        e == UC_ERR_FETCH_PROT ? kIaccviol : kIbuserr, {}, addr,
        std::string(uc_strerror(e)) + " at " + hex(addr) + where(addr) + ", " + culprit(addr, false));
  const bool write = e == UC_ERR_WRITE_PROT || e == UC_ERR_WRITE_UNMAPPED;
  const std::string what =
      e == UC_ERR_WRITE_PROT && addr < ElfImage::kFlashSize ? "write to flash" : uc_strerror(e);
  std::string report = what + " at " + hex(addr) + where(addr) + ", " + culprit(addr, write);
  const auto insn = accessing_instruction(addr, write);
  if (insn) {
    set_reg(UC_ARM_REG_PC, *insn | 1);
    settle_halt();
  }
  if (!write) return take_fault(kPreciserr, addr, insn, std::move(report));
  std::optional<std::uint32_t> next;
  if (insn) next = *insn + (thumb::is_wide(code16(*insn)) ? 4 : 2);
  take_fault(kImpreciserr, {}, next, std::move(report));
}

std::optional<std::uint32_t> CortexM3::accessing_instruction(std::uint32_t addr, bool write) const {
  std::array<std::uint32_t, 16> r{};
  for (int i = 0; i < 13; ++i) r[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_R0 + i);
  r[13] = reg(UC_ARM_REG_SP);
  r[14] = reg(UC_ARM_REG_LR);
  std::optional<std::uint32_t> found;
  for (std::uint32_t a = prev_addr_; a < prev_end_;) {
    const std::uint16_t h = code16(a);
    const bool wide = thumb::is_wide(h);
    r[15] = a;
    const thumb::Access x = thumb::access(h, wide ? code16(a + 2) : 0, r);
    if (x.length != 0 && x.store == write && addr - x.address < x.length) {
      if (found) return std::nullopt;
      found = a;
    }
    a += wide ? 4 : 2;
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Between blocks: time, exceptions, the stop point, the idle check.

void CortexM3::overflow(std::uint32_t addr, std::uint32_t sp, const std::string& by) {
  stop("stack overflow: write at " + hex(addr) + where(addr) + " below the stack's limit " +
       hex(stack_limit_) + " with SP " + hex(sp) + ", " + by);
}

// The stack guard, before a block that moves SP down or writes it: SP as its pushes and
// immediates take it, from SP as it is now. A push below the stack's limit is an overflow at
// once; SP taken below it otherwise is one when it is still there at the next block.
void CortexM3::guard_stack(std::uint32_t addr, const Block& b) {
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  if (b.shape.moves_sp_otherwise) suspect_ = sp;
  if (sp - b.shape.stack_dip >= stack_limit_ && sp >= stack_limit_) return;
  std::uint32_t at_sp = sp;
  for (std::uint32_t a = addr; a < addr + b.size;) {
    const std::uint16_t h = code16(a);
    const bool wide = thumb::is_wide(h);
    const auto moved = thumb::sp_change(h, wide ? code16(a + 2) : 0);
    if (!moved) break;
    at_sp += static_cast<std::uint32_t>(*moved);
    if (at_sp < stack_limit_) {
      if (thumb::is_push(h)) return overflow(at_sp, at_sp, "by the instruction at " + hex(a) + where(a));
      break;
    }
    a += wide ? 4 : 2;
  }
  suspect_ = at_sp;
}

// What must happen before the block at `addr`, rare: a store's bus error taken (imprecise), or
// the block stopped before it runs, to be translated again with new hooks (CCR's traps, a
// multiple load or store).
void CortexM3::attend_before(std::uint32_t addr) {
  if (fault_) {  // the run stops: Unicorn may still reach a block (code that stored into its own page)
    stop_core();
    return;
  }
  before_block_ = false;
  if (hole_read_) {
    const HoleRead h = *std::exchange(hole_read_, std::nullopt);
    write_regs(kHoleIds, h.regs);
    std::string report = "read of unmapped peripheral address " + hex(h.addr) + ", " + culprit(h.addr, false);
    const auto insn = accessing_instruction(h.addr, false);
    // Undone whole when nothing after the load stored to memory (its peripheral accesses were
    // dropped); otherwise the fault is not placed precisely and the run stops.
    bool undone = insn.has_value();
    for (std::uint32_t a = insn.value_or(prev_end_); a < prev_end_;) {
      const std::uint16_t h16 = code16(a);
      const bool wide = thumb::is_wide(h16);
      if (thumb::access(h16, wide ? code16(a + 2) : 0, {}).store) undone = false;
      a += wide ? 4 : 2;
    }
    if (insn) {
      set_reg(UC_ARM_REG_PC, *insn | 1);
      settle_halt();
    }
    take_fault(kPreciserr, h.addr, undone ? insn : std::nullopt, std::move(report));
    if (fault_) fault_at_ = insn;
    before_block_ = traps_changed_ || imprecise_.has_value();
    return;
  }
  if (imprecise_) {
    take_fault(kImpreciserr, {}, addr, *std::exchange(imprecise_, std::nullopt));
    before_block_ = traps_changed_;  // CCR written too: at the handler's first block
    return;
  }
  traps_changed_ = false;
  restart_at_ = addr;
  stop_core();
}

void CortexM3::on_block(std::uint32_t addr, std::uint32_t size) {
  if (addr == resume_inside_) [[unlikely]] {
    resume_inside_ = 1;
    return;
  }
  if (interpreter_ && !file_live_ && !halt_ && !before_block_ && addr < prev_end_ && hands_over(addr, size)) {
    interpret_at_ = addr;
    uc_emu_stop(uc_);
    return;
  }
  if (halt_ || before_block_) [[unlikely]] {
    if (halt_) {  // a watchpoint matched in the last block: the core halts before this one
      stop_requested_ = true;
      stopped_at_ = addr;
      stop_core();
    } else {
      attend_before(addr);
    }
    return;
  }
  const bool fresh = cycles_ < deadline_;  // no model event has fired since the last block
  if (suspect_) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp < stack_limit_) return overflow(sp, sp, culprit(sp, true));
    suspect_.reset();
  }
  if (pend_at_ && pend_at_->pc == addr && pend_at_->instructions == instructions_ && active_.empty()) {
    board_.bus.write(vboard::kIcsr, 4, vboard::kIcsrPendstset);
    pend_at_.reset();
    irq_check_ = true;
  }
  if ((cycles_ >= deadline_ || irq_check_) && !between_blocks(addr)) return;
  Block& b = block_info(addr, size);
  if (before_block_) [[unlikely]]
    return attend_before(addr);  // new hooks: translated again
  if (b.shape.stack_dip != 0 || b.shape.moves_sp_otherwise) {
    guard_stack(addr, b);
    if (fault_) return;
  }
  if (record_deepest_ && active_.empty()) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp < deepest_.sp) deepest_ = {sp, addr, instructions_};
  }
  if (b.size != 0 && !b.shape.touches_state && idle_skip_ &&
      (breakpoints_.empty() || !breakpoint_in(addr, size)))
    idle_check(addr, b, fresh);
  else if (watch_.on)
    watch_.on = false;
  if (addr == kIapBlock && !std::exchange(iap_returns_, false)) return iap_call();
  cycles_ += b.shape.instructions + (addr == prev_end_ ? 0 : kBranchCycles);
  instructions_ += b.shape.instructions;
  prev_addr_ = addr;
  prev_end_ = addr + size;
}

bool CortexM3::between_blocks(std::uint32_t addr) {
  vboard::Scheduler& sched = board_.sched;
  if (cycles_ >= sched.next()) sched.run_until(cycles_);
  if (halt_requested_ || board_.core.reset_requested()) [[unlikely]] {
    if (std::exchange(halt_requested_, false))
      halt_ =
          Halt{std::exchange(vector_caught_, false) ? Halt::Why::VectorCatch : Halt::Why::Request, addr, {}};
    stop_requested_ = true;
    stopped_at_ = addr;
    stop_core();
    return false;
  }
  if (cycles_ >= stop_at_) {
    stop_requested_ = true;
    stopped_at_ = addr;
    stop_core();
    return false;
  }
  // The next event or lazily computed change (an SSP frame's end): poll loops are skipped only
  // up to it.
  deadline_ = std::min(sched.next_wake(), stop_at_);
  if (deadline_ <= cycles_) {  // a frame end the scheduler's clock had not yet reached
    sched.run_until(cycles_);
    deadline_ = std::min(sched.next_wake(), stop_at_);
  }
  irq_check_ = false;
  if (board_.core.anything_pending()) {
    const vboard::Core& core = board_.core;
    if (core.next_exception(active_priority()) != 0) {
      if (const int e = core.next_exception(execution_priority()); e != 0) {
        enter_exception(e, addr);
        return false;
      }
      irq_check_ = true;  // masked by PRIMASK or BASEPRI: look again at each block
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Peripherals.

std::uint32_t CortexM3::peripheral_read(std::uint32_t addr, unsigned size) {
  if (hole_read_) [[unlikely]]
    return 0;  // the rest of the block after a faulting load: undone before the next block
  if (!board_.bus.maps(addr)) {
    // A precise bus fault, but Unicorn runs the rest of the block: the registers as they are
    // now (before the load) are kept, and the fault is placed before the next block.
    hole_read_ = HoleRead{addr, {}};
    read_regs(kHoleIds, hole_read_->regs);
    before_block_ = true;
    return 0;
  }
  if (watch_.on && vboard::stable_register(addr) == nullptr) watch_.clean = watch_.stable_reads = false;
  cycles_ += kAccessCycles;
  board_.sched.run_until(cycles_);
  const std::uint32_t v = board_.bus.read(addr, size);
  after_peripheral_access();
  return v;
}

void CortexM3::peripheral_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (hole_read_) [[unlikely]]
    return;
  if (!board_.bus.maps(addr)) {
    if (!imprecise_)
      imprecise_ = "write of unmapped peripheral address " + hex(addr) + ", " + culprit(addr, true);
    before_block_ = true;
    return;
  }
  if (watch_.on) {
    if (addr == vboard::kSsp1Dr) {
      ++watch_.fifo_writes;
      watch_.fifo_value = value;
    } else {
      watch_.other_writes = true;
    }
  }
  cycles_ += kAccessCycles;
  board_.sched.run_until(cycles_);
  board_.bus.write(addr, size, value);
  if (addr == kCcr) traps_changed_ = before_block_ = true;
  after_peripheral_access();
}

void CortexM3::after_peripheral_access() {
  deadline_ = std::min(deadline_, board_.sched.next_wake());
  if (board_.core.anything_pending()) irq_check_ = true;
  if (board_.core.reset_requested()) {  // AIRCR: taken once the store has completed
    deadline_ = 0;
    stop_core();
  }
}

void CortexM3::take_reset_request() {
  const auto r = board_.core.take_reset_request();
  if (!r) return;
  if (*r == vboard::Core::ResetRequest::System) board_.system_reset();
  reset_core();
}

// ---------------------------------------------------------------------------------------------
// Blocks: instruction counts and what the idle check needs, decoded once per flash address.

std::uint16_t CortexM3::code16(std::uint32_t addr) const {
  std::uint16_t v = 0;
  if (addr + 2 <= ElfImage::kFlashSize)
    std::memcpy(&v, &flash_[addr], 2);
  else if (addr >= kRamBase && addr + 2 <= kRamBase + kRamSize)
    std::memcpy(&v, &ram_[addr - kRamBase], 2);
  else if (addr >= kAhbRamBase && addr + 2 <= kAhbRamBase + kAhbRamSize)
    std::memcpy(&v, &ahb_ram_[addr - kAhbRamBase], 2);
  return v;
}

void CortexM3::fetch(std::uint32_t addr, std::uint32_t size, std::vector<std::uint16_t>& out) const {
  out.resize(size / 2);
  for (std::uint32_t i = 0; i < size / 2; ++i) out[i] = code16(addr + 2 * i);
}

CortexM3::Block& CortexM3::block_info(std::uint32_t addr, std::uint32_t size) {
  if (addr + size <= ElfImage::kFlashSize) {
    Block& b = blocks_[addr / 2];
    if (b.size != size) {
      fetch(addr, size, code_);
      b = {size, thumb::classify(code_)};
      if (hook_multiples(addr, size)) retranslate_ = before_block_ = true;
    }
    return b;
  }
  // Code in RAM may change: decoded each time, never idle.
  static thread_local Block scratch;
  fetch(addr, size, code_);
  scratch = {0, thumb::classify(code_)};
  if (hook_multiples(addr, size)) retranslate_ = before_block_ = true;
  return scratch;
}

}  // namespace sim::emulator
