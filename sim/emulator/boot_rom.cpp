// The boot ROM as the emulated core reaches it: 8 KiB at 0x1FFF'0000 whose IAP entry is a
// `bx lr`, and, when the core enters that block, the call itself: the command table at R0 read,
// the board's IAP command run, the status and results written to the table at R1, the boot
// ROM's busy time added to virtual time.
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>

#include "cortex_m3.hpp"
#include "cortex_m3_detail.hpp"

namespace sim::emulator {

using namespace detail;

namespace {

constexpr std::uint16_t kBxLr = 0x4770;
constexpr std::uint16_t kBranchToSelf = 0xE7FE;
constexpr std::uint32_t kBootLoaderIdle = 0x1FFF'0100;  // where the boot loader waits
// The boot ROM's stack: the top of the local SRAM less the 32 bytes that IAP calls keep.
constexpr std::uint32_t kBootLoaderStack = 0x1000'7FE0;

}  // namespace

// The chip's memory as the boot ROM reads and writes it: the core's SRAMs and flash.
class CortexM3::BootRomMemory final : public vboard::ChipMemory {
 public:
  explicit BootRomMemory(CortexM3& cpu) : cpu_(cpu) {}
  bool read(std::uint32_t addr, std::span<std::uint8_t> out) override { return cpu_.debug_read(addr, out); }
  bool write(std::uint32_t addr, std::span<const std::uint8_t> in) override {
    return cpu_.debug_write(addr, in);
  }

 private:
  CortexM3& cpu_;
};

vboard::ChipMemory& CortexM3::boot_rom_memory() {
  if (!boot_rom_memory_) boot_rom_memory_ = std::make_unique<BootRomMemory>(*this);
  return *boot_rom_memory_;
}

void CortexM3::map_boot_rom() {
  boot_rom_.assign(kBootRomSize, 0);
  std::memcpy(&boot_rom_[kIapBlock - kBootRomBase], &kBxLr, 2);
  std::memcpy(&boot_rom_[kBootLoaderIdle - kBootRomBase], &kBranchToSelf, 2);
  const uc_err e =
      uc_mem_map_ptr(uc_, kBootRomBase, kBootRomSize, UC_PROT_READ | UC_PROT_EXEC, boot_rom_.data());
  if (e != UC_ERR_OK) throw Fault(std::string("emulator: map boot ROM: ") + uc_strerror(e));
}

void CortexM3::halt_in_boot_rom() {
  halt_requested_ = false;
  set_debug_register(15, kBootLoaderIdle | 1);
  board_.core.record_debug_event(1);  // DFSR.HALTED
  debug_halted_ = true;
}

void CortexM3::enter_boot_loader() {
  fault_.reset();
  set_debug_register(13, kBootLoaderStack);
  set_debug_register(15, kBootLoaderIdle | 1);
}

bool CortexM3::in_boot_loader() const {
  return (reg(UC_ARM_REG_PC) & ~1u) == kBootLoaderIdle;
}

void CortexM3::iap_call() {
  vboard::ChipMemory& memory = boot_rom_memory();
  std::array<std::uint8_t, 20> table{};
  std::array<std::uint32_t, 5> command{};
  const std::uint32_t results_at = reg(UC_ARM_REG_R1);
  if (!debug_read(reg(UC_ARM_REG_R0), table)) {
    stop("IAP call with its command table at " + hex(reg(UC_ARM_REG_R0)) + ", where no memory is, " +
         "from " + hex(reg(UC_ARM_REG_LR)) + where(reg(UC_ARM_REG_LR) & ~1u));
    return;
  }
  std::memcpy(command.data(), table.data(), table.size());
  const vboard::Iap::Outcome o = board_.iap.call(command, memory);
  std::array<std::uint32_t, 5> result = {static_cast<std::uint32_t>(o.status), o.results[0], o.results[1],
                                         o.results[2], o.results[3]};
  std::uint8_t* out = results_at % 4 != 0                             ? nullptr
                      : in_ram(results_at) && in_ram(results_at + 19) ? &ram_[results_at - kRamBase]
                      : results_at >= kAhbRamBase && results_at + 20 <= kAhbRamBase + kAhbRamSize
                          ? &ahb_ram_[results_at - kAhbRamBase]
                          : nullptr;
  if (out == nullptr) {
    stop("IAP call with its result table at " + hex(results_at) + ", not a word of RAM");
    return;
  }
  std::memcpy(out, result.data(), table.size());
  cycles_ += o.time;
  // The run stops here: Unicorn's translations of flash are dropped (an erase or copy may have
  // changed the code) before the entry's return runs.
  stop_core();
  if (o.reinvoke_isp) {
    isp_requested_ = true;
    stop_requested_ = true;
    stopped_at_ = kIapBlock;
  } else {
    iap_returns_ = true;
  }
}

}  // namespace sim::emulator
