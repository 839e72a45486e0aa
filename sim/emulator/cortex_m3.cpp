#include "cortex_m3.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim::emulator {

namespace {

using vboard::Time;

constexpr std::uint32_t kRamBase = 0x1000'0000, kRamSize = 32 * 1024;
constexpr std::uint32_t kAhbRamBase = 0x2007'C000, kAhbRamSize = 32 * 1024;
// Peripheral windows: every access goes to the board's bus; one it does not map is a fault.
struct Window {
  std::uint32_t base, size;
};
constexpr std::array<Window, 4> kPeripherals = {{
    {0x2009'C000, 0x4000},     // GPIO
    {0x4000'0000, 0x10'0000},  // APB0, APB1
    {0x5000'0000, 0x20'0000},  // AHB peripherals
    {0xE000'0000, 0x10'0000},  // private peripheral bus: NVIC, SysTick, SCB
}};
// Where a run never goes: Unicorn's "until" address.
constexpr std::uint64_t kNowhere = 0x7FFF'FFF0;

constexpr Time kBranchCycles = 2, kAccessCycles = 2, kEntryCycles = 12, kExitCycles = 10;
constexpr std::uint32_t kPaint = 0xC5AC'CE55;
constexpr int kSysTick = 15, kI2c0 = 16 + vboard::kI2c0Irq;
constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1, kExcReturnThread = 0xFFFF'FFF9;
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrItBits = 0x0600FC00;  // EPSR IT[1:0] at 26:25, IT[7:2] at 15:10
// A push updates SP after its stores: in a block that pushes, a write this far (14 registers)
// below SP belongs to the push, so it counts as the stack's own.
constexpr std::uint32_t kPushReach = 56;
constexpr unsigned kWatchBlocks = 32;  // longest loop iteration the idle check follows

// PUSH, STMDB SP! or STR [SP, #-n]!, from the instruction's first halfword.
constexpr bool is_push(std::uint32_t h, bool wide) {
  return (!wide && (h & 0xFE00) == 0xB400) || h == 0xE92D || h == 0xF84D;
}

// Peripheral registers whose value changes only at a model's event (or by a CPU write) and
// which a repeated read leaves as it is: an idle loop may poll them.
constexpr std::array<std::uint32_t, 7> kEventStable = {
    0x4003'000C,  // SSP1 SR: FIFO and shifter state change at the shifter's events
    0x400F'C1A0,  // SCS: OSCSTAT sets at the oscillator's start-up event
    0x400F'C088,  // PLL0STAT: lock at the PLL's event
    0x400F'C0A8,  // PLL1STAT
    0x4001'C000,  // I2C0 I2CONSET: SI sets at the bus engine's events
    0x4001'C004,  // I2C0 I2STAT
    0xE000'E010,  // SysTick CTRL: COUNTFLAG sets at a tick, a read clears it (once)
};

// Of those, the ones a read leaves untouched even the first time.
constexpr std::array<std::uint32_t, 6> kPurePoll = {0x4003'000C, 0x400F'C1A0, 0x400F'C088,
                                                    0x400F'C0A8, 0x4001'C000, 0x4001'C004};

constexpr std::array<int, 16> kWatchRegs = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                            UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                            UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                            UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
  return text;
}

const char* exception_name(std::uint32_t intno) {
  switch (intno) {
    case 1:
      return "undefined instruction";
    case 2:
      return "SVC (no supervisor calls on this instrument)";
    case 3:
      return "instruction fetch from a non-executable address";
    case 4:
      return "data abort";
    case 7:
      return "breakpoint instruction";
    case 17:
      return "coprocessor instruction (the Cortex-M3 has none)";
    case 18:
      return "branch to ARM state (no Thumb bit)";
    case 22:
      return "unaligned access";
    default:
      return "processor exception";
  }
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw Fault(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

std::uint32_t word(const std::vector<std::uint8_t>& mem, std::uint32_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, mem.data() + offset, 4);
  return v;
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
  // Every CPU write to RAM: below the stack's lower limit it is an overflow when the stack is
  // what writes there; during an idle check only the stack below the loop's SP may change.
  static void ram_write(uc_engine* uc, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                        void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    const auto addr = static_cast<std::uint32_t>(address);
    if (cpu.watch_.on &&
        !(addr >= cpu.stack_limit_ && addr + static_cast<std::uint32_t>(size) <= cpu.watch_.regs[13]))
      cpu.watch_.clean = false;
    if (addr >= cpu.stack_limit_ || addr < kRamBase || addr >= kRamBase + kRamSize) return;
    std::uint32_t sp = 0;
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    if (sp < cpu.stack_limit_) {
      cpu.overflow(cpu.suspect_.value_or(addr), sp, cpu.suspect_.has_value());
    } else if (cpu.block_pushes_ && addr + kPushReach >= sp && !cpu.suspect_) {
      // A push moves SP only after its stores: decided once SP has moved (next write or block).
      cpu.suspect_ = addr;
    }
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
    return Hooks::read(uc, kPeripherals[W].base + offset, size, self);
  }
  static void write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Hooks::write(uc, kPeripherals[W].base + offset, size, value, self);
  }
};

CortexM3::CortexM3(vboard::Board& board, const std::string& image_path)
    : board_(board),
      image_(image_path),
      flash_(image_.flash()),
      ram_(kRamSize),
      ahb_ram_(kAhbRamSize),
      blocks_(ElfImage::kFlashSize / 2) {
  // The boot ROM starts user code only when the first eight vector words sum to zero.
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 8; ++i) sum += word(flash_, 4 * i);
  if (sum != 0)
    throw Fault("boot ROM refuses the image: vector checksum (entry 7) is " + hex(word(flash_, 28)) +
                ", needs " + hex(word(flash_, 28) - sum));

  initial_sp_ = word(flash_, 0);
  const auto limit = image_.section(".stack");
  const auto bss_end = image_.symbol("__bss_end");
  stack_limit_ = limit.value_or(bss_end.value_or(kRamBase));
  paint_from_ = bss_end.value_or(stack_limit_);
  if (initial_sp_ <= stack_limit_ || initial_sp_ > kRamBase + kRamSize || paint_from_ < kRamBase)
    throw Fault("image's initial SP " + hex(initial_sp_) + " is not above its stack's limit in RAM");
  figures_.stack_size = initial_sp_ - stack_limit_;

  // Thumb mode and the Cortex-M3 by name: the M-class mode alone selects a newer core.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
  check(uc_mem_map_ptr(uc_, ElfImage::kFlashBase, ElfImage::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                       flash_.data()),
        "map flash");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
  check(uc_mem_map_ptr(uc_, kAhbRamBase, kAhbRamSize, UC_PROT_ALL, ahb_ram_.data()), "map AHB RAM");
  [this]<std::size_t... W>(std::index_sequence<W...>) {
    (check(uc_mmio_map(uc_, kPeripherals[W].base, kPeripherals[W].size, WindowHooks<W>::read, this,
                       WindowHooks<W>::write, this),
           "map peripherals"),
     ...);
  }
  (std::make_index_sequence<kPeripherals.size()>{});

  uc_hook h = 0;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0),
        "hook blocks");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::interrupt), this, 1, 0),
        "hook exceptions");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Hooks::invalid), this, 1, 0),
        "hook faults");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(Hooks::ram_write), this, kRamBase,
                    kAhbRamBase + kAhbRamSize - 1),
        "hook RAM writes");
  reset();
}

CortexM3::~CortexM3() {
  if (uc_ != nullptr) uc_close(uc_);
}

std::uint32_t CortexM3::reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void CortexM3::set_reg(int id, std::uint32_t v) {
  uc_reg_write(uc_, id, &v);
}

void CortexM3::reset() {
  if (painted_) scan_stack();
  painted_ = true;
  std::fill(ram_.begin(), ram_.end(), 0);
  std::fill(ahb_ram_.begin(), ahb_ram_.end(), 0);
  for (std::uint32_t a = paint_from_; a + 4 <= initial_sp_; a += 4)
    std::memcpy(&ram_[a - kRamBase], &kPaint, 4);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_IPSR, 0);
  set_reg(UC_ARM_REG_SP, initial_sp_);
  const std::uint32_t entry = word(flash_, 4);
  if ((entry & 1) == 0) throw Fault("reset vector " + hex(entry) + " has no Thumb bit");
  set_reg(UC_ARM_REG_PC, entry);
  active_.clear();
  watch_ = {};
  suspect_.reset();
  prev_end_ = prev_addr_ = entry & ~1u;
  cycles_ = std::max(cycles_, board_.now());
  irq_check_ = true;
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
    const bool wide = (h >> 11) >= 0x1D;
    const std::uint16_t h2 = wide ? code16(a + 2) : 0;
    r[15] = (a + 4) & ~3u;
    // The access's first byte, its length and whether it writes; length 0: no access.
    std::uint32_t ea = 0, len = 0;
    bool store = false;
    const auto count = [](unsigned bits) { return static_cast<std::uint32_t>(__builtin_popcount(bits)); };
    if (!wide) {
      const unsigned lo = h & 7, mid = (h >> 3) & 7, rm = (h >> 6) & 7, imm5 = (h >> 6) & 31;
      if ((h & 0xE000) == 0x6000) {  // STR, LDR, STRB, LDRB immediate
        len = (h & 0x1000) != 0 ? 1 : 4;
        ea = r[mid] + imm5 * len;
        store = (h & 0x0800) == 0;
      } else if ((h & 0xF000) == 0x8000) {  // STRH, LDRH immediate
        len = 2;
        ea = r[mid] + imm5 * 2;
        store = (h & 0x0800) == 0;
      } else if ((h & 0xF000) == 0x9000) {  // SP-relative
        len = 4;
        ea = r[13] + (h & 0xFFu) * 4;
        store = (h & 0x0800) == 0;
      } else if ((h & 0xF800) == 0x4800) {  // literal
        len = 4;
        ea = r[15] + (h & 0xFFu) * 4;
      } else if ((h & 0xF000) == 0x5000) {  // register offset
        static constexpr std::array<std::uint32_t, 8> kLen = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (h >> 9) & 7;
        len = kLen[op];
        ea = r[mid] + r[rm];
        store = op < 3;
        (void)lo;
      } else if ((h & 0xF600) == 0xB400) {  // PUSH, POP
        const std::uint32_t n = count(h & 0xFFu) + ((h >> 8) & 1u);
        store = (h & 0x0800) == 0;
        len = 4 * n;
        ea = store ? r[13] - len : r[13];
      } else if ((h & 0xF000) == 0xC000) {  // STMIA, LDMIA
        len = 4 * count(h & 0xFFu);
        ea = r[(h >> 8) & 7];
        store = (h & 0x0800) == 0;
      }
    } else {
      const std::uint32_t rn = r[h & 0xF];
      if ((h & 0xFE40) == 0xE800) {  // LDM, STM
        len = 4 * count(h2);
        ea = ((h >> 7) & 3) == 2 ? rn - len : rn;
        store = (h & 0x10) == 0;
      } else if ((h & 0xFE40) == 0xE840) {  // LDRD, STRD, exclusives
        const std::uint32_t off = (h2 & 0xFFu) * 4;
        const bool pre = (h & 0x100) != 0, up = (h & 0x80) != 0, wb = (h & 0x20) != 0;
        len = !pre && !wb ? 4 : 8;
        // cppcheck-suppress knownConditionTrueFalse ; a false alarm: with write-back, pre may be 0
        ea = !pre && !wb ? rn + off : pre ? (up ? rn + off : rn - off) : rn;
        store = (h & 0x10) == 0;
      } else if ((h & 0xFE00) == 0xF800 && ((h >> 5) & 3) != 3) {  // single loads and stores
        len = 1u << ((h >> 5) & 3);
        store = (h & 0x10) == 0;
        const std::uint32_t imm12 = h2 & 0xFFFu, imm8 = h2 & 0xFFu;
        if ((h & 0xF) == 15)
          ea = (h & 0x80) != 0 ? r[15] + imm12 : r[15] - imm12;
        else if ((h & 0x80) != 0)
          ea = rn + imm12;
        else if ((h2 & 0x0800) != 0)
          ea = (h2 & 0x0400) == 0 ? rn : (h2 & 0x0200) != 0 ? rn + imm8 : rn - imm8;
        else
          ea = rn + (r[h2 & 0xF] << ((h2 >> 4) & 3));
      }
    }
    const bool push = is_push(h, wide);
    if (any_push ? push : len != 0 && store == write && addr - ea < len) {
      ++found;
      at = a;
    }
    a += wide ? 4 : 2;
  }
  if (found == 1) return "by the instruction at " + hex(at) + where(at);
  return "by the code from " + hex(prev_addr_) + where(prev_addr_);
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
  uc_emu_stop(uc_);
}

void CortexM3::run_until(Time t) {
  if (fault_) throw Fault(*fault_);
  if (cycles_ >= t) return;
  stop_at_ = t;
  deadline_ = 0;      // look at the board before the first block
  watch_.on = false;  // the board may have been changed from outside since the last stop
  stop_requested_ = false;
  // cppcheck-suppress knownConditionTrueFalse ; the hooks set both while uc_emu_start runs
  while (!stop_requested_ && !fault_) {
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    invalid_addr_ = 0;
    const uc_err e = uc_emu_start(uc_, pc | 1, kNowhere, 0, 0);
    // cppcheck-suppress knownConditionTrueFalse ; the hooks set fault_ while uc_emu_start runs
    if (fault_) break;
    if (e != UC_ERR_OK) {
      const std::uint32_t at = reg(UC_ARM_REG_PC);
      const auto addr = static_cast<std::uint32_t>(invalid_addr_);
      if (e == UC_ERR_INSN_INVALID) {
        fault_ = "undefined instruction at " + hex(at) + where(at);
      } else {
        const bool write = e == UC_ERR_WRITE_PROT || e == UC_ERR_WRITE_UNMAPPED;
        const std::string what =
            // cppcheck-suppress knownConditionTrueFalse ; the memory hook set invalid_addr_ meanwhile
            e == UC_ERR_WRITE_PROT && addr < ElfImage::kFlashSize ? "write to flash" : uc_strerror(e);
        fault_ = what + " at " + hex(addr) + where(addr) + ", " + culprit(addr, write);
      }
    }
  }
  if (fault_) throw Fault(*fault_);
  board_.sched.run_until(cycles_);
}

// ---------------------------------------------------------------------------------------------
// Between blocks: time, exceptions, the stop point, the idle check.

void CortexM3::overflow(std::uint32_t addr, std::uint32_t sp, bool by_push) {
  stop("stack overflow: write at " + hex(addr) + where(addr) + " below the stack's limit " +
       hex(stack_limit_) + " with SP " + hex(sp) + ", " + culprit(addr, true, by_push));
}

void CortexM3::on_block(std::uint32_t addr, std::uint32_t size) {
  const bool fresh = cycles_ < deadline_;  // no model event has fired since the last block
  if (suspect_) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp < stack_limit_) return overflow(*suspect_, sp, true);
    suspect_.reset();
  }
  if (pend_at_ && pend_at_->pc == addr && pend_at_->instructions == instructions_ && active_.empty()) {
    board_.bus.write(0xE000'ED04, 4, 1u << 26);  // ICSR PENDSTSET
    pend_at_.reset();
    irq_check_ = true;
  }
  if ((cycles_ >= deadline_ || irq_check_) && !between_blocks(addr)) return;
  Block& b = block_info(addr, size);
  if (record_deepest_ && active_.empty()) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp < deepest_.sp) deepest_ = {sp, addr, instructions_};
  }
  if (b.size != 0 && !b.touches_state && fast_forward_)
    idle_check(addr, b, fresh);
  else if (watch_.on)
    watch_.on = false;
  cycles_ += b.instructions + (addr == prev_end_ ? 0 : kBranchCycles);
  instructions_ += b.instructions;
  prev_addr_ = addr;
  prev_end_ = addr + size;
  block_pushes_ = b.pushes;
}

bool CortexM3::between_blocks(std::uint32_t addr) {
  vboard::Scheduler& sched = board_.sched;
  if (cycles_ >= sched.next()) sched.run_until(cycles_);
  if (cycles_ >= stop_at_) {
    stop_requested_ = true;
    uc_emu_stop(uc_);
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

// Skips whole passes of a loop, `per` cycles and `instructions` each, up to the deadline and at
// most `most`; the passes skipped. (An exception's return counts its handler's instructions,
// skipped ones included.)
std::uint64_t CortexM3::skip_passes(Time per, std::uint64_t instructions, std::uint64_t most) {
  const std::uint64_t room = deadline_ > cycles_ ? (deadline_ - 1 - cycles_) / per : 0;
  const std::uint64_t k = std::min(room, most);
  cycles_ += k * per;
  instructions_ += k * instructions;
  figures_.fast_forwarded += k * instructions;
  return k;
}

// A loop iteration that comes back to its first block with every register as it was, stored
// nothing and read only RAM and event-stable registers repeats itself exactly until the next
// event: whole iterations are skipped up to it. The delay loop (subs rN, #1 ... bne back to
// itself) is counted down the same way.
void CortexM3::idle_check(std::uint32_t addr, Block& b, bool fresh) {
  // A poll loop on itself that read, in its last pass, a location no event has changed since:
  // its registers are already the pass's fixed point.
  if (b.poll_base >= 0 && fresh && addr == prev_addr_ && prev_end_ != addr) {
    const std::uint32_t polled = reg(UC_ARM_REG_R0 + b.poll_base) + b.poll_offset;
    const bool memory =
        polled + 4 <= ElfImage::kFlashSize || (polled >= kRamBase && polled < kRamBase + kRamSize);
    if (memory || std::find(kPurePoll.begin(), kPurePoll.end(), polled) != kPurePoll.end()) {
      (void)skip_passes(b.instructions + kBranchCycles + (memory ? 0 : kAccessCycles), b.instructions);
      return;
    }
  }

  if (b.spin_reg >= 0 && addr == prev_addr_ && prev_end_ != addr) {
    const int r = UC_ARM_REG_R0 + b.spin_reg;
    const std::uint32_t count = reg(r);
    const std::uint64_t left = count == 0 ? (std::uint64_t{1} << 32) : count;  // passes until it ends
    const std::uint64_t k = skip_passes(b.instructions + kBranchCycles, b.instructions, left - 1);
    if (k == 0) return;
    const std::uint32_t before_last = count - static_cast<std::uint32_t>(k - 1);
    const std::uint32_t after = count - static_cast<std::uint32_t>(k);
    set_reg(r, after);
    // Flags of the last skipped SUBS: N, Z (never: the loop goes on), C (no borrow), V.
    std::uint32_t nzcv = (after & 0x8000'0000u) | (before_last != 0 ? 0x2000'0000u : 0) |
                         (before_last == 0x8000'0000u ? 0x1000'0000u : 0);
    set_reg(UC_ARM_REG_APSR_NZCV, nzcv);
    return;
  }

  if (watch_.on) {
    if (addr != watch_.head) {
      if (++watch_.blocks > kWatchBlocks) watch_.on = false;
      return;
    }
    watch_.on = false;
    Block& head = b;
    std::array<std::uint32_t, 16> now{};
    read_watch_regs(now);
    if (watch_.clean && now == watch_.regs && cycles_ > watch_.cycles) {
      // One pass as it repeats: entered the way it is entered now (after an exception return
      // the first entry cost no branch).
      const Time per =
          cycles_ - watch_.cycles - watch_.entry_branch + (addr == prev_end_ ? 0 : kBranchCycles);
      (void)skip_passes(per, instructions_ - watch_.instructions);
      head.failures = 0;
    } else {
      head.failures = static_cast<std::uint16_t>(std::min(head.failures + 1, 10));
      head.backoff = static_cast<std::uint16_t>(1u << head.failures);
    }
    return;
  }

  // A backward branch: the start of a loop iteration, unless this head keeps failing. Where an
  // exception returns, the interrupted loop's next iteration starts too.
  if (addr == watch_from_) {
    watch_from_ = 1;
  } else {
    if (addr >= prev_end_) return;  // not a branch back into or before the last block
    if (b.backoff > 0) {
      --b.backoff;
      return;
    }
  }
  watch_.on = true;
  watch_.head = addr;
  watch_.cycles = cycles_;
  watch_.entry_branch = addr == prev_end_ ? 0 : kBranchCycles;
  watch_.instructions = instructions_;
  watch_.blocks = 0;
  watch_.clean = true;
  read_watch_regs(watch_.regs);
}

void CortexM3::read_watch_regs(std::array<std::uint32_t, 16>& out) const {
  std::array<void*, 16> ptrs{};
  for (std::size_t i = 0; i < out.size(); ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kWatchRegs.data()), ptrs.data(), static_cast<int>(out.size()));
}

// ---------------------------------------------------------------------------------------------
// Exceptions.

int CortexM3::active_priority() const {
  return active_.empty() ? vboard::Core::kThreadPriority : board_.core.priority(active_.back().exception);
}

int CortexM3::execution_priority() const {
  int p = active_priority();
  if ((reg(UC_ARM_REG_PRIMASK) & 1) != 0) p = std::min(p, 0);
  if (const auto basepri = static_cast<int>(reg(UC_ARM_REG_BASEPRI) & 0xFF); basepri != 0)
    p = std::min(p, basepri);
  return p;
}

void CortexM3::enter_exception(int exception, std::uint32_t return_addr) {
  watch_.on = false;
  std::array<std::uint32_t, 8> r{};  // r0-r3, r12, lr, sp, xpsr
  const std::array<int, 8> ids = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                  UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  std::array<void*, 8> ptrs{};
  for (std::size_t i = 0; i < r.size(); ++i) ptrs[i] = &r[i];
  uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), ptrs.data(), 8);
  const std::uint32_t sp = r[6];
  // Eight words on an 8-byte aligned frame; xPSR bit 9 says whether a word was skipped.
  const bool align = (sp & 4) != 0;
  const std::uint32_t frame = (sp - 32) & ~std::uint32_t{4};
  if (frame < kRamBase || frame + 32 > kRamBase + kRamSize || (sp & 3) != 0) {
    stop("exception " + std::to_string(exception) + " taken with SP " + hex(sp) + " outside RAM, at " +
         hex(return_addr) + where(return_addr));
    return;
  }
  if (frame < stack_limit_) {
    stop("stack overflow: exception " + std::to_string(exception) + " stacks its frame at " + hex(frame) +
         where(frame) + ", below the stack's limit " + hex(stack_limit_) + ", taken at " + hex(return_addr) +
         where(return_addr));
    return;
  }
  const std::array<std::uint32_t, 8> words = {
      r[0], r[1], r[2], r[3], r[4], r[5], return_addr, (r[7] & ~kXpsrAlign) | (align ? kXpsrAlign : 0)};
  std::memcpy(&ram_[frame - kRamBase], words.data(), 32);

  const std::uint32_t vector = word(flash_, 4 * static_cast<std::uint32_t>(exception));
  if ((vector & 1) == 0) {
    stop("vector of exception " + std::to_string(exception) + " is " + hex(vector) +
         ", without the Thumb bit");
    return;
  }
  board_.core.activate(exception);
  active_.push_back({exception, instructions_});
  // The handler starts outside any IT block: the interrupted block's state is in the frame's
  // xPSR. (Writing UC_ARM_REG_ITSTATE alone does not reach the next translated block.) One
  // batch: each register call into the emulator has a fixed cost.
  const std::array<int, 5> entry_ids = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_IPSR, UC_ARM_REG_XPSR,
                                        UC_ARM_REG_PC};
  const std::array<std::uint32_t, 5> entry = {
      frame, active_.size() > 1 ? kExcReturnHandler : kExcReturnThread, static_cast<std::uint32_t>(exception),
      r[7] & ~kXpsrItBits, vector};
  std::array<const void*, 5> entry_ptrs{};
  for (std::size_t i = 0; i < entry.size(); ++i) entry_ptrs[i] = &entry[i];
  uc_reg_write_batch(uc_, const_cast<int*>(entry_ids.data()), const_cast<void* const*>(entry_ptrs.data()),
                     static_cast<int>(entry.size()));
  cycles_ += kEntryCycles;
  prev_addr_ = prev_end_ = vector & ~1u;
  irq_check_ = true;  // a higher priority may still be pending
}

void CortexM3::return_from_exception(std::uint32_t exc_return) {
  if (active_.empty()) {
    stop("exception return (" + hex(exc_return) + ") in thread mode");
    return;
  }
  const bool to_thread = exc_return == kExcReturnThread;
  if (!(to_thread && active_.size() == 1) && !(exc_return == kExcReturnHandler && active_.size() > 1)) {
    stop("exception return with EXC_RETURN " + hex(exc_return) + " from exception " +
         std::to_string(active_.back().exception) +
         " does not match the nesting (only the main stack is used)");
    return;
  }
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  if (sp < kRamBase || sp + 32 > kRamBase + kRamSize || (sp & 3) != 0) {
    stop("exception return with SP " + hex(sp) + " outside RAM");
    return;
  }
  std::array<std::uint32_t, 8> f{};
  std::memcpy(f.data(), &ram_[sp - kRamBase], 32);
  if ((f[7] & (1u << 24)) == 0) {
    stop("exception return to a frame without the Thumb bit (xPSR " + hex(f[7]) + ")");
    return;
  }
  const std::array<std::uint32_t, 3> rest = {sp + 32 + ((f[7] & kXpsrAlign) != 0 ? 4 : 0), f[7] & ~kXpsrAlign,
                                             f[6] | 1};
  const std::array<int, 9> ids = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,
                                  UC_ARM_REG_R3, UC_ARM_REG_R12,  UC_ARM_REG_LR,
                                  UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
  const std::array<const void*, 9> ptrs = {&f[0], &f[1],    &f[2],    &f[3],   &f[4],
                                           &f[5], &rest[0], &rest[1], &rest[2]};
  uc_reg_write_batch(uc_, const_cast<int*>(ids.data()), const_cast<void* const*>(ptrs.data()), 9);

  const Active done = active_.back();
  active_.pop_back();
  const std::uint64_t total = instructions_ - done.instructions_at_entry;
  const std::uint64_t own = total - done.nested;
  if (active_.empty())
    figures_.handler_instructions += total;
  else
    active_.back().nested += total;
  HandlerFigures* h = done.exception == kSysTick ? &figures_.systick
                      : done.exception == kI2c0  ? &figures_.i2c0
                                                 : nullptr;
  if (h != nullptr) {
    ++h->invocations;
    h->instructions += own;
    h->worst = std::max(h->worst, own);
  }
  board_.core.deactivate(done.exception);
  watch_from_ = f[6] & ~1u;
  cycles_ += kExitCycles;
  prev_addr_ = prev_end_ = f[6] & ~1u;
  irq_check_ = true;
}

void CortexM3::on_interrupt(std::uint32_t intno) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  // A branch to EXC_RETURN: in handler mode Unicorn raises its exception-exit, otherwise the
  // fetch from the non-executable address faults; either way the return is ours to do.
  if ((intno == 3 || intno == 8) && pc >= 0xFFFF'FF00) {
    return_from_exception(pc | 1);
    return;
  }
  stop(std::string(exception_name(intno)) + " (exception " + std::to_string(intno) + ") at " + hex(pc) +
       where(pc));
}

// ---------------------------------------------------------------------------------------------
// Peripherals.

std::uint32_t CortexM3::peripheral_read(std::uint32_t addr, unsigned size) {
  if (!board_.bus.maps(addr)) {
    stop("read of unmapped peripheral address " + hex(addr) + ", " + culprit(addr, false));
    return 0;
  }
  if (watch_.on && std::find(kEventStable.begin(), kEventStable.end(), addr) == kEventStable.end())
    watch_.clean = false;
  cycles_ += kAccessCycles;
  board_.sched.run_until(cycles_);
  const std::uint32_t v = board_.bus.read(addr, size);
  after_peripheral_access();
  return v;
}

void CortexM3::peripheral_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (!board_.bus.maps(addr)) {
    stop("write of unmapped peripheral address " + hex(addr) + ", " + culprit(addr, true));
    return;
  }
  watch_.clean = false;
  cycles_ += kAccessCycles;
  board_.sched.run_until(cycles_);
  board_.bus.write(addr, size, value);
  after_peripheral_access();
}

void CortexM3::after_peripheral_access() {
  deadline_ = std::min(deadline_, board_.sched.next_wake());
  if (board_.core.anything_pending()) irq_check_ = true;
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

CortexM3::Block& CortexM3::block_info(std::uint32_t addr, std::uint32_t size) {
  if (addr + size <= ElfImage::kFlashSize) {
    Block& b = blocks_[addr / 2];
    if (b.size != size) {
      b = {};
      decode(b, addr, size);
    }
    return b;
  }
  // Code in RAM may change: decoded each time, never idle.
  static thread_local Block scratch;
  scratch = {};
  decode(scratch, addr, size);
  scratch.size = 0;
  return scratch;
}

// Recognises the poll loop: 16-bit loads (LDR, LDRB, LDRH immediate; one of them), shifts,
// TST, CMP, ANDS, and a conditional branch back to the start as the last instruction; every
// register the block writes is written before the block reads it.
void CortexM3::decode_poll(Block& b, std::uint32_t addr, std::uint32_t size) const {
  unsigned written = 0, live_in = 0;
  bool flags = false, closes = false;
  int base = -1, offset = 0;
  for (std::uint32_t a = addr; a < addr + size; a += 2) {
    const std::uint16_t h = code16(a);
    unsigned reads = 0, writes = 0;
    const unsigned lo = h & 7, mid = (h >> 3) & 7;
    if ((h & 0xF800) == 0x6800 || (h & 0xF800) == 0x7800 || (h & 0xF800) == 0x8800) {
      if (base >= 0) return;
      const unsigned scale = (h & 0xF800) == 0x6800 ? 4 : (h & 0xF800) == 0x8800 ? 2 : 1;
      base = static_cast<int>(mid);
      offset = static_cast<int>(((h >> 6) & 31) * scale);
      reads = 1u << mid;
      writes = 1u << lo;
    } else if ((h & 0xE000) == 0 && ((h >> 11) & 3) != 3) {  // LSLS, LSRS, ASRS immediate
      reads = 1u << mid;
      writes = 1u << lo;
      flags = true;
    } else if ((h & 0xFFC0) == 0x4200 || (h & 0xFFC0) == 0x4280) {  // TST, CMP register
      reads = (1u << lo) | (1u << mid);
      flags = true;
    } else if ((h & 0xF800) == 0x2800) {  // CMP immediate
      reads = 1u << ((h >> 8) & 7);
      flags = true;
    } else if ((h & 0xFFC0) == 0x4000) {  // ANDS
      reads = (1u << lo) | (1u << mid);
      writes = 1u << lo;
      flags = true;
    } else if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 14 && a + 2 == addr + size && flags) {
      const std::int32_t off = 2 * static_cast<std::int32_t>(static_cast<std::int8_t>(h & 0xFF));
      closes = a + 4 + static_cast<std::uint32_t>(off) == addr;
    } else {
      return;
    }
    live_in |= reads & ~written;
    written |= writes;
  }
  if (closes && base >= 0 && (live_in & written) == 0) {
    b.poll_base = static_cast<std::int8_t>(base);
    b.poll_offset = static_cast<std::uint8_t>(offset);
  }
}

void CortexM3::decode(Block& b, std::uint32_t addr, std::uint32_t size) const {
  b.size = size;
  unsigned n = 0;
  int spin = -1;
  bool spin_shape = true, closes = false;
  for (std::uint32_t a = addr; a < addr + size;) {
    const std::uint16_t h = code16(a);
    const bool wide = (h >> 11) >= 0x1D;
    // Instructions that change masks, modes or wait: a loop holding one is never idle. Stores
    // are watched by the RAM hook instead.
    bool state = false;
    if (!wide) {
      state = (h & 0xFFE8) == 0xB660                           // CPS
              || (h >> 8) == 0xDF || (h >> 8) == 0xBE          // SVC, BKPT
              || ((h & 0xFF0F) == 0xBF00 && (h & 0xF0) != 0);  // YIELD, WFE, WFI, SEV
      const std::int32_t offset = 2 * static_cast<std::int32_t>(static_cast<std::int8_t>(h & 0xFF));
      const bool bne_self = (h & 0xFF00) == 0xD100 && a + 4 + static_cast<std::uint32_t>(offset) == addr &&
                            a + 2 == addr + size;
      if (a == addr && (h & 0xF8FF) == 0x3801)  // SUBS rN, #1
        spin = (h >> 8) & 7;
      else if (bne_self)
        closes = true;
      else if (h != 0xBF00)  // NOP
        spin_shape = false;
    } else {
      spin_shape = false;
      state = (h & 0xFFE0) == 0xF380;  // MSR
    }
    b.touches_state = b.touches_state || state;
    b.pushes = b.pushes || is_push(h, wide);
    a += wide ? 4 : 2;
    ++n;
  }
  b.instructions = static_cast<std::uint16_t>(n);
  decode_poll(b, addr, size);
  if (spin >= 0 && spin_shape && closes) b.spin_reg = static_cast<std::int8_t>(spin);
}

}  // namespace sim::emulator
