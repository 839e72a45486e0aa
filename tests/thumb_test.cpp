// The emulator's own Thumb-2 decoding, from instruction encodings: the block shapes the
// fast-forward relies on (a wrong one skips a loop that does work) and the memory access a
// fault report blames.
#include "sim/emulator/thumb.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::emulator::thumb::Access;
using sim::emulator::thumb::BlockShape;

// One block and the shape expected from it; `what` names the row when the check fails.
struct ShapeCase {
  const char* what;
  // Halfwords in execution order: a 32-bit instruction takes two entries, leading half first, so
  // the entry count can exceed `instructions`.
  std::vector<std::uint16_t> code;
  // The complete expected result. A field the row doesn't name keeps its default and is compared
  // too, so a row without `spin_reg` also asserts that no delay loop was found.
  BlockShape shape;
};

TEST(ThumbDecoder, BlockShapes) {
  // "Self" means the start of the block. A short branch goes to its own address + 4 + twice its
  // signed low byte: 0xD1FC at byte 4 gives 4 + 4 - 8 = 0, a loop, while 0xD1FE at byte 2 gives 2,
  // the branch itself. Adding or removing a halfword in a loop row therefore needs a new offset.
  // The stack figures are bytes relative to SP at entry: push of two registers (8) and `sub sp,
  // #16` dip to 24, and the store at -20..-16 stays below the start, so the reach is 0. A word
  // stored at SP + 0x104 ends at 0x108.
  const std::vector<ShapeCase> cases = {
      {"delay loop: subs r3, #1; nop; bne self",
       {0x3B01, 0xBF00, 0xD1FC},
       {.instructions = 3, .spin_reg = 3}},
      {"delay loop without nop", {0x3801, 0xD1FD}, {.instructions = 2, .spin_reg = 0}},
      {"a counted loop that also adds is no delay loop", {0x3801, 0x3101, 0xD1FC}, {.instructions = 3}},
      {"bne to elsewhere is no delay loop", {0x3801, 0xD1FE}, {.instructions = 2}},
      {"poll: ldr r3, [r2, #12]; lsls r3, #30; bpl self",
       {0x68D3, 0x079B, 0xD5FC},
       {.instructions = 3, .poll_base = 2, .poll_offset = 12}},
      {"poll: ldrb r1, [r0, #4]; cmp r1, #0; beq self",
       {0x7901, 0x2900, 0xD0FC},
       {.instructions = 3, .poll_base = 0, .poll_offset = 4}},
      {"poll: ldrh r2, [r1, #6]; tst r2, r3; bne self",
       {0x88CA, 0x421A, 0xD1FC},
       {.instructions = 3, .poll_base = 1, .poll_offset = 6}},
      // The load overwrites its own base: each pass reads somewhere else.
      {"ldr r3, [r3]; tst r3, r3; beq self", {0x681B, 0x421B, 0xD0FC}, {.instructions = 3}},
      {"two loads are no poll", {0x6813, 0x6854, 0x4223, 0xD0FB}, {.instructions = 4}},
      {"a branch without a flag test before it is no poll", {0x6813, 0xD0FD}, {.instructions = 2}},
      {"cpsid i", {0xB672}, {.instructions = 1, .touches_state = true}},
      {"wfi", {0xBF30}, {.instructions = 1, .touches_state = true}},
      {"svc", {0xDF00}, {.instructions = 1, .touches_state = true}},
      {"msr basepri, r0", {0xF380, 0x8811}, {.instructions = 1, .touches_state = true}},
      {"nop touches nothing", {0xBF00}, {.instructions = 1}},
      {"push {r4, lr}",
       {0xB510},
       {.instructions = 1, .pushes = true, .stores = 1, .stack_dip = 8, .stack_reach = 0}},
      {"stmdb sp!, {r4-r6, lr}",
       {0xE92D, 0x4070},
       {.instructions = 1, .pushes = true, .stores = 1, .stack_dip = 16, .stack_reach = 0}},
      {"str r4, [sp, #-4]!",
       {0xF84D, 0x4D04},
       {.instructions = 1, .pushes = true, .stores = 1, .stack_dip = 4, .stack_reach = 0}},
      {"pop {r4, pc} is no push", {0xBD10}, {.instructions = 1}},
      // The stack guard and the idle check follow SP through the block.
      {"push {r4, lr}; sub sp, #16; str r0, [sp, #4]",
       {0xB510, 0xB084, 0x9001},
       {.instructions = 3, .pushes = true, .stores = 2, .stack_dip = 24, .stack_reach = 0}},
      {"pop {r4}; push {r4}: no deeper than the start, a store above it",
       {0xBC10, 0xB410},
       {.instructions = 2, .pushes = true, .stores = 1, .stack_dip = 0, .stack_reach = 4}},
      {"str.w r0, [sp, #0x104] reaches above the start",
       {0xF8CD, 0x0104},
       {.instructions = 1, .stores = 1, .stack_reach = 0x108}},
      {"str r0, [r3, #8] stores elsewhere",
       {0x6098},
       {.instructions = 1, .stores = 1, .stores_elsewhere = true}},
      {"mov sp, r7", {0x46BD}, {.instructions = 1, .moves_sp_otherwise = true}},
      {"ldr sp, [r0]", {0xF8D0, 0xD000}, {.instructions = 1, .moves_sp_otherwise = true}},
      {"subw sp, sp, #0x210", {0xF2AD, 0x2D10}, {.instructions = 1, .stack_dip = 0x210}},
      {"bl counts once", {0xF000, 0xF800, 0xBF00}, {.instructions = 2}},
  };
  // `EXPECT` rather than `ASSERT`, so one failing row doesn't hide the rows after it.
  for (const ShapeCase& c : cases) EXPECT_EQ(sim::emulator::thumb::classify(c.code), c.shape) << c.what;
}

// The registers an instruction reads, as the fill loop's check of its counter needs them; an
// instruction not decoded reads them all.
TEST(ThumbDecoder, RegistersRead) {
  struct Case {
    const char* what;
    // `h2` is the second halfword, 0 for a 16-bit instruction. Bit n of `reads` stands for rn,
    // with SP at bit 13, LR at 14 and PC at 15.
    std::uint16_t h, h2, reads;
  };
  // Registers that only receive a result are left out, but a store reads its data register as well
  // as its address registers: `str r0, [r3, #8]` gives bits 0 and 3. The mask has no place for
  // flags, so `bne` reads nothing. A literal load counts PC as its base.
  const std::vector<Case> cases = {
      {"movw r0, #65535", 0xF64F, 0x70FF, 0},
      {"bl", 0xF7FF, 0xFD38, 0},
      {"subs r1, #1", 0x3901, 0, 1u << 1},
      {"bne", 0xD1F9, 0, 0},
      {"ldr r3, [pc, #8]", 0x4B02, 0, 1u << 15},
      {"ldr r2, [r3, #12]", 0x68DA, 0, 1u << 3},
      {"str r0, [r3, #8]", 0x6098, 0, 1u << 0 | 1u << 3},
      {"lsls r2, r2, #30", 0x0792, 0, 1u << 2},
      {"bx lr", 0x4770, 0, 1u << 14},
      {"adds r2, r1, r4", 0x190A, 0, 1u << 1 | 1u << 4},
      {"cmp.w fp, #16", 0xF1BB, 0x0F10, 1u << 11},
      {"add.w r0, r0, r2, lsr #1", 0xEB00, 0x0052, 1u << 0 | 1u << 2},
      {"lsr.w r0, r2, fp", 0xFA22, 0xF00B, 1u << 2 | 1u << 11},
      {"mla r0, r1, r2, r3", 0xFB01, 0x3002, 1u << 1 | 1u << 2 | 1u << 3},
      {"tbb [r0, r1]", 0xE8D0, 0xF001, 1u << 0 | 1u << 1 | 1u << 15},
      {"push {r4, lr}", 0xB510, 0, 1u << 4 | 1u << 13 | 1u << 14},
      {"str.w r1, [r2, r3]", 0xF842, 0x1003, 1u << 1 | 1u << 2 | 1u << 3},
      {"svc: not decoded, reads all", 0xDF00, 0, 0xFFFF},
      {"mrs r0, primask: reads all", 0xF3EF, 0x8010, 0xFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::emulator::thumb::reads(c.h, c.h2), c.reads) << c.what;
}

// One instruction with the address it runs at, and the memory access expected from it.
struct AccessCase {
  const char* what;
  std::uint16_t h, h2;
  std::uint32_t pc;
  // Lowest address, length in bytes, and true for a store. A multiple transfer is one access over
  // its whole range; `{}` means no access.
  Access access;
};

TEST(ThumbDecoder, MemoryAccesses) {
  std::array<std::uint32_t, 16> r{};
  // r0 to r12 get distinct values 0x100 apart, so decoding the wrong base register yields a wrong
  // address. For example, r1 + r2 is 0x10000100 + 0x10000200 = 0x20000300.
  for (std::uint32_t i = 0; i < 13; ++i) r[i] = 0x1000'0000 + 0x100 * i;
  r[13] = 0x1000'7F00;  // SP
  // Must equal `r[13]`, since the expected stack addresses are worked out from it: pushing five
  // registers covers the 20 bytes from `kSp - 20`.
  constexpr std::uint32_t kSp = 0x1000'7F00;
  // PC-relative rows start at 0x102 to exercise the alignment: 0x102 + 4 = 0x106 is rounded down
  // to 0x104, so offset 4 gives 0x108 and offset -8 gives 0xFC. At a word-aligned address the
  // rounding would not show.
  const std::vector<AccessCase> cases = {
      {"str r1, [r2, #8]", 0x6091, 0, 0x100, {0x1000'0208, 4, true}},
      {"ldrb r0, [r1, #3]", 0x78C8, 0, 0x100, {0x1000'0103, 1, false}},
      {"strh r0, [r1, #2]", 0x8048, 0, 0x100, {0x1000'0102, 2, true}},
      {"ldr r0, [sp, #8]", 0x9802, 0, 0x100, {kSp + 8, 4, false}},
      {"ldr r0, [pc, #4] at a halfword address", 0x4801, 0, 0x102, {0x108, 4, false}},
      {"ldrsh r0, [r1, r2]", 0x5E88, 0, 0x100, {0x2000'0300, 2, false}},
      {"strb r0, [r1, r2]", 0x5488, 0, 0x100, {0x2000'0300, 1, true}},
      {"push {r4-r7, lr}", 0xB5F0, 0, 0x100, {kSp - 20, 20, true}},
      {"pop {r4, pc}", 0xBD10, 0, 0x100, {kSp, 8, false}},
      {"stmia r0!, {r1, r2}", 0xC006, 0, 0x100, {0x1000'0000, 8, true}},
      {"stmdb sp!, {r4-r8, lr}", 0xE92D, 0x41F0, 0x100, {kSp - 24, 24, true}},
      {"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102, 0x100, {0x1000'0208, 8, false}},
      {"str.w r0, [r1, #0x100]", 0xF8C1, 0x0100, 0x100, {0x1000'0200, 4, true}},
      {"ldrb.w r0, [r1, #-4]", 0xF811, 0x0C04, 0x100, {0x1000'00FC, 1, false}},
      {"ldr.w r0, [r1, r2, lsl #2]", 0xF851, 0x0022, 0x100, {0x1000'0100 + 4 * 0x1000'0200, 4, false}},
      {"str r4, [sp, #-4]!", 0xF84D, 0x4D04, 0x100, {kSp - 4, 4, true}},
      {"ldr.w r0, [pc, #-8]", 0xF85F, 0x0008, 0x102, {0xFC, 4, false}},
      {"adds r0, #1 accesses nothing", 0x3001, 0, 0x100, {}},
  };
  for (const AccessCase& c : cases) {
    // Holds the instruction's own address, without the 4 bytes that Thumb adds when PC is read;
    // the decoder has to add them. Set for each row because the other registers are shared by all
    // rows.
    r[15] = c.pc;
    EXPECT_EQ(sim::emulator::thumb::access(c.h, c.h2, r), c.access) << c.what;
  }
}

}  // namespace
