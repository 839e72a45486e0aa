// The image's core as a JTAG probe drives it through the access port: DHCSR's halt, resume and
// step, FPB breakpoints and DWT watchpoints, and what DHCSR and DFSR read after each, in the
// order OpenOCD writes them. The core runs a millisecond at a time between the probe's
// accesses, as the runner serves a probe.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>

#include "sim/emulator/cortex_m3.hpp"
#include "sim/emulator/thumb.hpp"
#include "vboard/board.hpp"

namespace test {
namespace {

using sim::emulator::CortexM3;

constexpr char kImage[] = LPC1768_BUILD_DIR "/colorimeter.elf";

constexpr std::uint32_t kDhcsr = 0xE000'EDF0, kDfsr = 0xE000'ED30, kFpCtrl = 0xE000'2000,
                        kFpComp0 = 0xE000'2008, kDwtComp0 = 0xE000'1020, kDwtMask0 = 0xE000'1024,
                        kDwtFunction0 = 0xE000'1028, kIcsr = 0xE000'ED04;
constexpr std::uint32_t kKey = 0xA05F'0000, kDebugen = 1, kHalt = 2, kStep = 4, kMaskints = 8;
constexpr std::uint32_t kSHalt = 1u << 17, kSRetireSt = 1u << 24;
constexpr std::uint32_t kDfsrHalted = 1, kDfsrBkpt = 2, kDfsrDwtTrap = 4, kMatched = 1u << 24,
                        kPendStSet = 1u << 26;
constexpr std::uint32_t kDemcr = 0xE000'EDFC, kVcHardErr = 1u << 10, kDfsrVCatch = 8, kHfsr = 0xE000'ED2C,
                        kVtorHardFault = 3 * 4;  // the vector table at 0
constexpr int kPc = 15, kXpsr = 16;

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << IMAGE_MISSING;
    start(kImage);
  }
  void start(const char* image) {
    cpu_.reset();
    board_ = std::make_unique<vboard::Board>();
    cpu_ = std::make_unique<CortexM3>(*board_, image);
  }

  std::uint32_t read(std::uint32_t addr) {
    std::array<std::uint8_t, 4> b{};
    EXPECT_TRUE(cpu_->debug_read(addr, b));
    std::uint32_t v = 0;
    std::memcpy(&v, b.data(), 4);
    return v;
  }
  void write(std::uint32_t addr, std::uint32_t v) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &v, 4);
    EXPECT_TRUE(cpu_->debug_write(addr, b));
  }
  void dhcsr(std::uint32_t control) { write(kDhcsr, kKey | kDebugen | control); }
  // As OpenOCD writes DHCSR: the control bits it last read, `on` set and `off` cleared.
  void change(std::uint32_t on, std::uint32_t off) {
    write(kDhcsr, kKey | kDebugen | ((read(kDhcsr) & 0xF & ~off) | on));
  }
  [[nodiscard]] bool halted() { return (read(kDhcsr) & kSHalt) != 0; }
  [[nodiscard]] std::uint32_t pc() const { return cpu_->debug_register(kPc) & ~1u; }
  // Up to `ms` milliseconds of the core's run, a millisecond at a time, while it is not halted.
  void run(unsigned ms) {
    for (unsigned i = 0; i < ms && !cpu_->halted(); ++i) cpu_->run_until(cpu_->now() + vboard::kCyclesPerMs);
  }
  // An FPB code comparator at `addr` (0: off), FP_CTRL enabled.
  void fpb(int n, std::uint32_t addr) {
    write(kFpCtrl, 3);
    const std::uint32_t replace = (addr & 2) != 0 ? 2u << 30 : 1u << 30;
    write(kFpComp0 + 4 * static_cast<std::uint32_t>(n), addr == 0 ? 0 : replace | (addr & 0x1FFF'FFFC) | 1);
  }
  // Halted at `name`'s first instruction by an FPB breakpoint, from the core's reset.
  std::uint32_t halt_at(const char* name) {
    const std::uint32_t at = cpu_->image().symbol(name).value_or(0) & ~1u;
    dhcsr(kHalt);
    run(1);
    EXPECT_TRUE(halted());
    fpb(0, at);
    dhcsr(0);
    run(2000);
    EXPECT_TRUE(halted());
    EXPECT_EQ(pc(), at);
    fpb(0, 0);
    return at;
  }
  [[nodiscard]] std::uint32_t after(std::uint32_t addr) {
    return addr +
           (sim::emulator::thumb::is_wide(static_cast<std::uint16_t>(read(addr & ~3u) >> (addr & 2) * 8))
                ? 4
                : 2);
  }

  std::unique_ptr<vboard::Board> board_;
  std::unique_ptr<CortexM3> cpu_;
};

// A halt request taken at a block boundary, then a resume before the run loop looked at the
// halt: the core runs on.
TEST_F(Probe, AResumeRightAfterAHaltRunsTheCore) {
  dhcsr(kHalt);
  run(1);
  ASSERT_TRUE(halted());
  EXPECT_EQ(read(kDfsr) & kDfsrHalted, kDfsrHalted);
  const vboard::Time at = cpu_->now();
  dhcsr(0);
  EXPECT_FALSE(halted());
  run(5);
  EXPECT_FALSE(halted());
  EXPECT_GE(cpu_->now(), at + 5 * vboard::kCyclesPerMs);
}

// OpenOCD's step with its default interrupt masking (auto), as it writes DHCSR: each write is
// the value it last read with its bits changed. A breakpoint at the PC, a resume so that pending
// interrupts are served (the core halts again at the breakpoint at once), the breakpoint
// removed, then C_MASKINTS, C_HALT|C_MASKINTS and C_STEP|C_MASKINTS: one instruction.
TEST_F(Probe, StepAfterServingPendingInterruptsRunsOneInstruction) {
  const std::uint32_t at = halt_at("_Z4showjjPKc");
  EXPECT_EQ(read(kDfsr) & kDfsrBkpt, kDfsrBkpt);
  write(kDfsr, 0x1F);
  write(kIcsr, kPendStSet);  // a tick pending, served before the step
  fpb(0, at);
  change(0, kHalt | kStep);
  run(1);
  ASSERT_TRUE(halted());
  EXPECT_EQ(pc(), at);
  EXPECT_EQ(read(kIcsr) & kPendStSet, 0u);
  fpb(0, 0);
  change(kMaskints, 0);
  EXPECT_TRUE(halted());
  change(kHalt | kMaskints, 0);
  change(kStep, kHalt);
  // The step retired an instruction: S_RETIRE_ST once, until DHCSR is read.
  EXPECT_EQ(read(kDhcsr) & (kSHalt | kSRetireSt | kHalt), kSHalt | kSRetireSt | kHalt);
  EXPECT_EQ(read(kDhcsr) & kSRetireSt, 0u);
  EXPECT_EQ(pc(), after(at));
  EXPECT_EQ(read(kDfsr) & (kDfsrHalted | kDfsrBkpt), kDfsrHalted | kDfsrBkpt);
  change(kHalt, 0);
  change(kStep, kHalt);
  EXPECT_EQ(pc(), after(after(at)));
}

// A DWT comparator halts the core at the write it watches (DFSR.DWTTRAP, the comparator's
// MATCHED until read); resumed, the core runs on past that write, to the next tick's.
TEST_F(Probe, DwtWatchpointHaltsAtTheWriteAndResumesPastIt) {
  (void)halt_at("_Z4showjjPKc");
  const std::uint32_t var = cpu_->image().symbol("knop_tick").value_or(0);
  write(kDwtComp0, var);
  write(kDwtMask0, 2);
  write(kDwtFunction0, 6);  // write
  write(kDfsr, 0x1F);
  change(0, kHalt);
  run(50);
  ASSERT_TRUE(halted());
  EXPECT_EQ(read(kDfsr) & kDfsrDwtTrap, kDfsrDwtTrap);
  EXPECT_EQ(read(kDwtFunction0) & kMatched, kMatched);
  EXPECT_EQ(read(kDwtFunction0) & kMatched, 0u);
  const std::uint32_t tick = cpu_->ram_word(var);
  const vboard::Time halted_at = cpu_->now();
  const std::uint32_t at = pc();
  change(0, kHalt);
  run(1);
  ASSERT_TRUE(halted());  // at the next tick's write
  EXPECT_EQ(pc(), at);
  EXPECT_GT(cpu_->now(), halted_at);
  EXPECT_EQ(cpu_->ram_word(var), tick + 1);
}

// DEMCR's vector catch of HardFault: an undefined instruction, escalated, halts the core on the
// handler's first instruction (DFSR.VCATCH) instead of ending the run at the handler's spin.
TEST_F(Probe, HardFaultVectorCatchHaltsInTheHandler) {
  const char* fixture = LPC1768_BUILD_DIR "/fixtures/undefined.elf";
  if (!std::filesystem::exists(fixture)) GTEST_SKIP() << IMAGE_MISSING;
  start(fixture);
  dhcsr(0);
  write(kDemcr, kVcHardErr);
  run(10);
  ASSERT_TRUE(halted());
  EXPECT_EQ(read(kDfsr) & kDfsrVCatch, kDfsrVCatch);
  EXPECT_EQ(pc(), read(kVtorHardFault) & ~1u);
  EXPECT_EQ(cpu_->debug_register(kXpsr) & 0x1FF, 3u);  // IPSR: HardFault
  EXPECT_EQ(read(kHfsr), 1u << 30);                    // FORCED: the usage fault escalated
}

}  // namespace
}  // namespace test
