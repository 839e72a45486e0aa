// The debug port of the emulated core: breakpoints as code hooks at their addresses (flash is
// never patched), data watchpoints as memory hooks over their ranges, single steps, and the
// registers and memory a debugger reads and writes while the core is halted.
//
// Breakpoints and steps halt from a code hook, before an instruction runs. A watchpoint has two
// parts. The functions whose literal pools hold an address at or up to 4 KiB below the watched
// range (how the code reaches a variable or register: a base from the pool, an offset in the
// instruction) get a code hook over their extent, which halts before a load or store that
// reaches the range (decoded as thumb.hpp decodes it); gdb then steps over the access and
// reports the watchpoint, as on the chip. Every other access (through a pointer) is caught by a
// memory hook over the range: memory hooks fire within an instruction, where Unicorn's PC is not
// kept up to date, so that match halts the core after its block, as the DWT's imprecise halt
// does, only later. A hook on every instruction would cost the run most of its speed. The block
// a code hook halted in was counted whole when it was entered, so the halt takes back the
// instructions that did not run (settle_halt).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cortex_m3.hpp"
#include "cortex_m3_detail.hpp"
#include "vboard/memory_map.hpp"

namespace sim::emulator {

using namespace detail;

namespace {

constexpr std::size_t kHardwareBreakpoints = 6;  // the FPB's instruction comparators
constexpr std::size_t kWatchpoints = 4;          // the DWT's comparators

constexpr std::array<int, CortexM3::kDebugRegisters> kDebugIds = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,     UC_ARM_REG_R3,  UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,     UC_ARM_REG_R8,  UC_ARM_REG_R9,
    UC_ARM_REG_R10,     UC_ARM_REG_R11,       UC_ARM_REG_R12,    UC_ARM_REG_SP,  UC_ARM_REG_LR,
    UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_MSP,    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr int kPcIndex = 15;

bool in_peripherals(std::uint32_t addr) {
  return std::any_of(vboard::kPeripheralWindows.begin(), vboard::kPeripheralWindows.end(),
                     [addr](const vboard::Window& w) { return w.holds(addr); });
}

}  // namespace

struct DebugHooks {
  static void breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    const auto addr = static_cast<std::uint32_t>(address);
    if (addr == cpu.resume_from_) {
      cpu.resume_from_ = 1;
      return;
    }
    if (cpu.halt_) return;
    cpu.halt_ = CortexM3::Halt{CortexM3::Halt::Why::Breakpoint, addr, {}};
    uc_emu_stop(uc);
  }
  // Every instruction while a step runs: the first is the stepped one, unless an exception
  // entry moved the core elsewhere before it.
  static void step(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    if (!cpu.stepping_) return;
    if (cpu.step_seen_++ == 0 && static_cast<std::uint32_t>(address) == cpu.step_from_) return;
    if (!cpu.halt_) cpu.halt_ = CortexM3::Halt{};
    uc_emu_stop(uc);
  }
  // An instruction of a function that reaches a watched range: one whose load or store does
  // halts before it runs.
  static void instruction(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    const auto addr = static_cast<std::uint32_t>(address);
    if (addr == cpu.resume_watch_) {
      cpu.resume_watch_ = 1;
      return;
    }
    if (cpu.halt_) return;
    const std::uint16_t h = cpu.code16(addr);
    const std::uint16_t h2 = thumb::is_wide(h) ? cpu.code16(addr + 2) : 0;
    std::array<std::uint32_t, 16> r{};
    r[15] = addr;
    if (thumb::access(h, h2, r).length == 0) return;  // most instructions: no registers read
    for (int i = 0; i < 13; ++i) r[static_cast<std::size_t>(i)] = cpu.reg(UC_ARM_REG_R0 + i);
    r[13] = cpu.reg(UC_ARM_REG_SP);
    r[14] = cpu.reg(UC_ARM_REG_LR);
    const thumb::Access x = thumb::access(h, h2, r);
    if (const CortexM3::DataWatch* w = cpu.watch_matching(x.address, x.length, x.store)) {
      cpu.halt_ = CortexM3::Halt{CortexM3::Halt::Why::Watchpoint, w->addr, w->kind, true};
      uc_emu_stop(uc);
    }
  }
  // A load or store of a watched range from anywhere else (the hook covers the range and the
  // three bytes before it, for wider accesses that start there).
  static void access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                     void* self) {
    auto& cpu = *static_cast<CortexM3*>(self);
    if (cpu.halt_ || cpu.stepping_ || cpu.in_watched_code(cpu.prev_addr_)) return;
    if (const CortexM3::DataWatch* w = cpu.watch_matching(
            static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size), type == UC_MEM_WRITE))
      // Stopped by on_block, where the rest of the block (an exception return included) is done.
      cpu.halt_ = CortexM3::Halt{CortexM3::Halt::Why::Watchpoint, w->addr, w->kind};
  }
};

std::uint32_t CortexM3::debug_register(int n) const {
  return reg(kDebugIds.at(static_cast<std::size_t>(n)));
}

void CortexM3::set_debug_register(int n, std::uint32_t value) {
  set_reg(kDebugIds.at(static_cast<std::size_t>(n)), value);
  if (n == kPcIndex) {
    prev_addr_ = prev_end_ = value & ~1u;  // resumes there as if it had branched there
    watch_.on = false;
    resume_from_ = resume_watch_ = 1;
  }
}

bool CortexM3::debug_read(std::uint32_t addr, std::span<std::uint8_t> out) {
  std::uint32_t a = addr;
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t left = out.size() - i;
    if (a < ElfImage::kFlashSize) {
      out[i++] = flash_[a++];
    } else if (a - kBootRomBase < kBootRomSize) {  // the boot ROM reads as the core fetches it
      out[i++] = boot_rom_[a++ - kBootRomBase];
    } else if (in_ram(a)) {
      out[i++] = ram_[a++ - kRamBase];
    } else if (a >= kAhbRamBase && a < kAhbRamBase + kAhbRamSize) {
      out[i++] = ahb_ram_[a++ - kAhbRamBase];
    } else if (a - vboard::Core::kBase < vboard::Core::kSize) {
      // The private peripheral bus as a debugger's access port reaches it: never a problem.
      const unsigned width = a % 4 == 0 && left >= 4 ? 4 : a % 2 == 0 && left >= 2 ? 2 : 1;
      const std::uint32_t v =
          board_.core.access(a - vboard::Core::kBase, width, 0, false, vboard::Access::Debug);
      std::memcpy(&out[i], &v, width);
      i += width;
      a += width;
    } else if (in_peripherals(a) && board_.bus.maps(a)) {
      // Registers are read whole, as the CPU would read them: a word where aligned.
      const unsigned width = a % 4 == 0 && left >= 4 ? 4 : a % 2 == 0 && left >= 2 ? 2 : 1;
      const vboard::Problems::Muted muted(board_.problems);
      const std::uint32_t v = board_.bus.read(a, width);
      std::memcpy(&out[i], &v, width);
      i += width;
      a += width;
    } else {
      return false;
    }
  }
  return true;
}

bool CortexM3::debug_write(std::uint32_t addr, std::span<const std::uint8_t> in) {
  // Checked whole first: a write that cannot complete does nothing.
  for (std::uint32_t a = addr; a - addr < in.size(); ++a) {
    const bool memory =
        a < ElfImage::kFlashSize || in_ram(a) || (a >= kAhbRamBase && a < kAhbRamBase + kAhbRamSize);
    if (!memory && !a - vboard::Core::kBase < vboard::Core::kSize &&
        !(in_peripherals(a) && board_.bus.maps(a)))
      return false;
  }
  std::uint32_t a = addr;
  bool code = false;
  bool flash = false;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t left = in.size() - i;
    if (a < ElfImage::kFlashSize) {
      flash_[a] = in[i];
      blocks_[a / 2].size = 0;  // decoded again
      code = flash = true;
      ++a, ++i;
    } else if (in_ram(a)) {
      ram_[a++ - kRamBase] = in[i++];
      code = true;
    } else if (a >= kAhbRamBase && a < kAhbRamBase + kAhbRamSize) {
      ahb_ram_[a++ - kAhbRamBase] = in[i++];
    } else {
      const unsigned width = a % 4 == 0 && left >= 4 ? 4 : a % 2 == 0 && left >= 2 ? 2 : 1;
      std::uint32_t v = 0;
      std::memcpy(&v, &in[i], width);
      if (a - vboard::Core::kBase < vboard::Core::kSize) {
        board_.core.access(a - vboard::Core::kBase, width, v, true, vboard::Access::Debug);
      } else {
        const vboard::Problems::Muted muted(board_.problems);
        board_.bus.write(a, width, v);
      }
      i += width;
      a += width;
    }
  }
  if (flash) {  // kept (in the flash file too), its translations dropped
    board_.flash.changed(
        addr, std::min<std::uint32_t>(addr + static_cast<std::uint32_t>(in.size()), ElfImage::kFlashSize));
    follow_flash();
  }
  irq_check_ = true;     // a register write may have pended an exception
  take_reset_request();  // AIRCR written by the debugger: the reset happens now
  // Unicorn's translations of the bytes written are stale: dropped.
  if (code && !in.empty()) (void)uc_ctl_remove_cache(uc_, addr, addr + static_cast<std::uint32_t>(in.size()));
  watch_.on = false;
  return true;
}

bool CortexM3::set_breakpoint(std::uint32_t addr, bool hardware, bool on) {
  addr &= ~1u;
  const auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                               [&](const Breakpoint& b) { return b.addr == addr && b.hardware == hardware; });
  if (!on) {
    if (it == breakpoints_.end()) return false;
    (void)uc_hook_del(uc_, it->hook);
    breakpoints_.erase(it);
  } else {
    if (it != breakpoints_.end()) return true;
    if (hardware && std::count_if(breakpoints_.begin(), breakpoints_.end(), [](const Breakpoint& b) {
                      return b.hardware;
                    }) >= static_cast<std::ptrdiff_t>(kHardwareBreakpoints))
      return false;
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(DebugHooks::breakpoint), this, addr,
                    addr) != UC_ERR_OK)
      return false;
    breakpoints_.push_back({addr, hardware, h});
  }
  // The code hook is placed when a block is translated: the translations holding it go.
  (void)uc_ctl_remove_cache(uc_, addr, addr + 2);
  update_idle_skip();
  return true;
}

bool CortexM3::set_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind, bool on) {
  const auto it = std::find_if(data_watches_.begin(), data_watches_.end(), [&](const DataWatch& w) {
    return w.addr == addr && w.length == length && w.kind == kind;
  });
  if (!on) {
    if (it == data_watches_.end()) return false;
    (void)uc_hook_del(uc_, it->hook);
    data_watches_.erase(it);
  } else {
    if (it != data_watches_.end()) return true;
    if (length == 0 || data_watches_.size() >= kWatchpoints) return false;
    const int types = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                      : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                                : UC_HOOK_MEM_WRITE | UC_HOOK_MEM_READ;
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(DebugHooks::access), this,
                    addr < 3 ? 0 : addr - 3, std::uint64_t{addr} + length - 1) != UC_ERR_OK)
      return false;
    data_watches_.push_back({addr, length, kind, h});
  }
  hook_watched_code();
  // Translated code takes the slow path for loads and stores only while a memory hook is set,
  // and code hooks are placed when a block is translated.
  drop_translations();
  update_idle_skip();
  return true;
}

const CortexM3::DataWatch* CortexM3::watch_matching(std::uint32_t addr, std::uint32_t length,
                                                    bool store) const {
  for (const DataWatch& w : data_watches_) {
    const bool kind = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == store;
    if (kind && addr < w.addr + w.length && w.addr < addr + length) return &w;
  }
  return nullptr;
}

bool CortexM3::in_watched_code(std::uint32_t addr) const {
  return std::any_of(watched_code_.begin(), watched_code_.end(),
                     [addr](const CodeSpan& c) { return addr - c.begin < c.end - c.begin; });
}

// The code hooks over the functions that reach a watched range through their literal pools:
// the pools' words are found in flash, adjacent functions share one hook.
void CortexM3::hook_watched_code() {
  for (const CodeSpan& c : watched_code_) (void)uc_hook_del(uc_, c.hook);
  watched_code_.clear();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (std::uint32_t a = 0; a + 4 <= ElfImage::kFlashSize; a += 4) {
    const std::uint32_t v = word(flash_, a);
    const bool reaches = std::any_of(data_watches_.begin(), data_watches_.end(), [v](const DataWatch& w) {
      return v < w.addr + w.length && w.addr - std::min(w.addr, v) < kLiteralReach;
    });
    if (!reaches) continue;
    if (const auto f = image_.function_at(a)) spans.push_back(*f);
  }
  std::sort(spans.begin(), spans.end());
  constexpr std::uint32_t kJoin = 64;  // bytes between two functions that one hook still covers
  for (const auto& [begin, end] : spans) {
    if (!watched_code_.empty() && begin <= watched_code_.back().end + kJoin)
      watched_code_.back().end = std::max(watched_code_.back().end, end);
    else
      watched_code_.push_back({begin, end, 0});
  }
  for (CodeSpan& c : watched_code_)
    (void)uc_hook_add(uc_, &c.hook, UC_HOOK_CODE, reinterpret_cast<void*>(DebugHooks::instruction), this,
                      c.begin, c.end - 1);
}

void CortexM3::clear_debug_points() {
  while (!breakpoints_.empty())
    (void)set_breakpoint(breakpoints_.back().addr, breakpoints_.back().hardware, false);
  while (!data_watches_.empty()) {
    const DataWatch w = data_watches_.back();
    (void)set_watchpoint(w.addr, w.length, w.kind, false);
  }
}

void CortexM3::end_stepping() {
  if (step_hook_ == 0) return;
  (void)uc_hook_del(uc_, step_hook_);
  step_hook_ = 0;
  drop_translations();
}

// Code hooks are placed when a block is translated: after adding or removing one that covers
// every address, every translation goes.
void CortexM3::drop_translations() {
  // By range, where code runs: flushing them all resets (and so writes) Unicorn's whole code
  // buffer, a gigabyte, which took a second and stayed resident.
  (void)uc_ctl_remove_cache(uc_, 0, ElfImage::kFlashSize);
  (void)uc_ctl_remove_cache(uc_, kRamBase, kRamBase + kRamSize);
  (void)uc_ctl_remove_cache(uc_, kAhbRamBase, kAhbRamBase + kAhbRamSize);
}

// The halting debug registers' view of the core (DCRSR's REGSEL numbers).
std::uint32_t CortexM3::core_register(unsigned regsel) const {
  if (regsel <= 18) return debug_register(static_cast<int>(regsel));
  if (regsel == 20)
    return (reg(UC_ARM_REG_CONTROL) & 3) << 24 | (reg(UC_ARM_REG_FAULTMASK) & 1) << 16 |
           (reg(UC_ARM_REG_BASEPRI) & 0xFF) << 8 | (reg(UC_ARM_REG_PRIMASK) & 1);
  return 0;
}

void CortexM3::set_core_register(unsigned regsel, std::uint32_t value) {
  if (regsel <= 18) return set_debug_register(static_cast<int>(regsel), value);
  if (regsel == 20) {
    set_reg(UC_ARM_REG_PRIMASK, value & 1);
    set_reg(UC_ARM_REG_BASEPRI, value >> 8 & 0xFF);
    set_reg(UC_ARM_REG_FAULTMASK, value >> 16 & 1);
    set_reg(UC_ARM_REG_CONTROL, value >> 24 & 3);
    irq_check_ = true;
  }
}

void CortexM3::request_halt() {
  if (debug_halted_) return;  // already halted (a vector catch, a breakpoint): nothing pends
  halt_requested_ = true;
  deadline_ = 0;  // looked at before the next block
}

void CortexM3::request_resume(bool step) {
  // A halt the run loop has not yet taken would halt the core again at once. A probe resumes
  // as on the chip: a breakpoint at the PC matches again (the probe steps over it itself, and
  // its interrupt-serving step relies on a breakpoint at the PC stopping the core at once); an
  // access a watchpoint halted before runs first (the chip's DWT halts after it).
  (void)take_halt();
  resume_from_ = 1;
  debug_halted_ = false;
  halt_requested_ = false;
  irq_check_ = true;  // C_MASKINTS may have changed with this write
  if (!step) return;
  // C_STEP: one instruction at once, as the chip does long before the probe's next access can
  // look; the core is halted again after it (DFSR.HALTED; DHCSR then reads S_HALT, S_RETIRE_ST).
  this->step();
  debug_halted_ = true;
  board_.core.record_debug_event(1);  // DFSR.HALTED
}

std::optional<CortexM3::Halt> CortexM3::take_halt() {
  std::optional<Halt> h = halt_;
  halt_.reset();
  if (h) {
    // Resuming at a breakpoint runs its instruction first, and so does an access halted before.
    const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    if (h->before_access) resume_watch_ = pc;
    if (std::any_of(breakpoints_.begin(), breakpoints_.end(),
                    [pc](const Breakpoint& b) { return b.addr == pc; }))
      resume_from_ = pc;
  }
  return h;
}

void CortexM3::settle_halt() {
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  watch_.on = false;
  if (pc < prev_addr_ || pc >= prev_end_) return;
  std::uint64_t not_run = 0;
  for (std::uint32_t a = pc; a < prev_end_; a += thumb::is_wide(code16(a)) ? 4 : 2) ++not_run;
  instructions_ -= not_run;
  cycles_ -= not_run;
  prev_end_ = pc;  // the rest of the block follows on without a branch
}

void CortexM3::step() {
  if (fault_) throw Fault(*fault_);
  step_from_ = reg(UC_ARM_REG_PC) & ~1u;
  step_seen_ = 0;
  if (step_hook_ == 0) {
    // Kept until the core runs freely again, so that the steps after the first cost no
    // retranslation.
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(DebugHooks::step), this, 1, 0) !=
        UC_ERR_OK)
      throw Fault("emulator: cannot single-step");
    step_hook_ = h;
    drop_translations();  // every translation gets the hook
  }
  stepping_ = true;
  stop_at_ = vboard::kNever;
  deadline_ = 0;
  watch_.on = false;
  stop_requested_ = false;
  // The stepped instruction runs even at a breakpoint or a watched access.
  resume_watch_ = step_from_;
  if (std::any_of(breakpoints_.begin(), breakpoints_.end(),
                  [&](const Breakpoint& b) { return b.addr == step_from_; }))
    resume_from_ = step_from_;
  try {
    run_blocks();
  } catch (...) {
    stepping_ = false;
    throw;
  }
  stepping_ = false;
  if (halt_) settle_halt();
  halt_.reset();
  resume_from_ = resume_watch_ = 1;
  if (fault_) throw Fault(*fault_);
  board_.sched.run_until(cycles_);
}

}  // namespace sim::emulator
