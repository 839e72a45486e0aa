// The interpreter's instructions against Unicorn as the oracle: each case runs from random
// registers and flags (edge values among them), on Unicorn's Cortex-M3 and on the interpreter,
// over the same flash and RAM; registers, flags, PC and RAM must agree after every run.
#include <unicorn/unicorn.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sim/emulator/interpreter.hpp"

namespace test {
namespace {

namespace thumb = sim::emulator::thumb;

constexpr std::uint32_t kCodeSize = 0x10000, kCodeAt = 0x8000;
constexpr std::uint32_t kRamBase = 0x1000'0000, kRamSize = 0x2000;
constexpr int kTrials = 200;

struct Case {
  const char* group;
  std::array<std::uint16_t, 8> code;
  std::size_t halfwords;
  int instructions;
  std::uint16_t ram_regs;    // hold an address in RAM's middle
  std::uint16_t small_regs;  // hold 0-63 (shift amounts, offsets, zero for CBZ)
  std::uint16_t code_regs;   // hold a Thumb address of code
};

// Assembled with arm-none-eabi-as for the Cortex-M3 (the source line beside each).
const Case kCases[] = {
    {"shift-imm", {0x0008}, 1, 1, 0x0, 0x0, 0x0},          // lsls r0, r1, #0
    {"shift-imm", {0x0148}, 1, 1, 0x0, 0x0, 0x0},          // lsls r0, r1, #5
    {"shift-imm", {0x0808}, 1, 1, 0x0, 0x0, 0x0},          // lsrs r0, r1, #32
    {"shift-imm", {0x09C8}, 1, 1, 0x0, 0x0, 0x0},          // lsrs r0, r1, #7
    {"shift-imm", {0x1008}, 1, 1, 0x0, 0x0, 0x0},          // asrs r0, r1, #32
    {"shift-imm", {0x17C8}, 1, 1, 0x0, 0x0, 0x0},          // asrs r0, r1, #31
    {"add-sub16", {0x1888}, 1, 1, 0x0, 0x0, 0x0},          // adds r0, r1, r2
    {"add-sub16", {0x1A88}, 1, 1, 0x0, 0x0, 0x0},          // subs r0, r1, r2
    {"add-sub16", {0x1DC8}, 1, 1, 0x0, 0x0, 0x0},          // adds r0, r1, #7
    {"add-sub16", {0x1E48}, 1, 1, 0x0, 0x0, 0x0},          // subs r0, r1, #1
    {"add-sub16", {0x23C8}, 1, 1, 0x0, 0x0, 0x0},          // movs r3, #200
    {"add-sub16", {0x2B05}, 1, 1, 0x0, 0x0, 0x0},          // cmp r3, #5
    {"add-sub16", {0x33FF}, 1, 1, 0x0, 0x0, 0x0},          // adds r3, #255
    {"add-sub16", {0x3B01}, 1, 1, 0x0, 0x0, 0x0},          // subs r3, #1
    {"alu16", {0x4008}, 1, 1, 0x0, 0x0, 0x0},              // ands r0, r1
    {"alu16", {0x4048}, 1, 1, 0x0, 0x0, 0x0},              // eors r0, r1
    {"alu16", {0x4088}, 1, 1, 0x0, 0x2, 0x0},              // lsls r0, r1
    {"alu16", {0x40C8}, 1, 1, 0x0, 0x2, 0x0},              // lsrs r0, r1
    {"alu16", {0x4108}, 1, 1, 0x0, 0x2, 0x0},              // asrs r0, r1
    {"alu16", {0x4148}, 1, 1, 0x0, 0x0, 0x0},              // adcs r0, r1
    {"alu16", {0x4188}, 1, 1, 0x0, 0x0, 0x0},              // sbcs r0, r1
    {"alu16", {0x41C8}, 1, 1, 0x0, 0x2, 0x0},              // rors r0, r1
    {"alu16", {0x4208}, 1, 1, 0x0, 0x0, 0x0},              // tst r0, r1
    {"alu16", {0x4248}, 1, 1, 0x0, 0x0, 0x0},              // negs r0, r1
    {"alu16", {0x4288}, 1, 1, 0x0, 0x0, 0x0},              // cmp r0, r1
    {"alu16", {0x42C8}, 1, 1, 0x0, 0x0, 0x0},              // cmn r0, r1
    {"alu16", {0x4308}, 1, 1, 0x0, 0x0, 0x0},              // orrs r0, r1
    {"alu16", {0x4348}, 1, 1, 0x0, 0x0, 0x0},              // muls r0, r1, r0
    {"alu16", {0x4388}, 1, 1, 0x0, 0x0, 0x0},              // bics r0, r1
    {"alu16", {0x43C8}, 1, 1, 0x0, 0x0, 0x0},              // mvns r0, r1
    {"hi-regs", {0x4488}, 1, 1, 0x0, 0x0, 0x0},            // add r8, r1
    {"hi-regs", {0x4588}, 1, 1, 0x0, 0x0, 0x0},            // cmp r8, r1
    {"hi-regs", {0x4691}, 1, 1, 0x0, 0x0, 0x0},            // mov r9, r2
    {"hi-regs", {0x466B}, 1, 1, 0x0, 0x0, 0x0},            // mov r3, sp
    {"hi-regs", {0x446A}, 1, 1, 0x0, 0x0, 0x0},            // add r2, sp
    {"ldst16", {0x5088}, 1, 1, 0x2, 0x4, 0x0},             // str r0, [r1, r2]
    {"ldst16", {0x5288}, 1, 1, 0x2, 0x4, 0x0},             // strh r0, [r1, r2]
    {"ldst16", {0x5488}, 1, 1, 0x2, 0x4, 0x0},             // strb r0, [r1, r2]
    {"ldst16", {0x5688}, 1, 1, 0x2, 0x4, 0x0},             // ldrsb r0, [r1, r2]
    {"ldst16", {0x5888}, 1, 1, 0x2, 0x4, 0x0},             // ldr r0, [r1, r2]
    {"ldst16", {0x5A88}, 1, 1, 0x2, 0x4, 0x0},             // ldrh r0, [r1, r2]
    {"ldst16", {0x5C88}, 1, 1, 0x2, 0x4, 0x0},             // ldrb r0, [r1, r2]
    {"ldst16", {0x5E88}, 1, 1, 0x2, 0x4, 0x0},             // ldrsh r0, [r1, r2]
    {"ldst16", {0x6048}, 1, 1, 0x2, 0x0, 0x0},             // str r0, [r1, #4]
    {"ldst16", {0x6FC8}, 1, 1, 0x2, 0x0, 0x0},             // ldr r0, [r1, #124]
    {"ldst16", {0x77C8}, 1, 1, 0x2, 0x0, 0x0},             // strb r0, [r1, #31]
    {"ldst16", {0x78C8}, 1, 1, 0x2, 0x0, 0x0},             // ldrb r0, [r1, #3]
    {"ldst16", {0x87C8}, 1, 1, 0x2, 0x0, 0x0},             // strh r0, [r1, #62]
    {"ldst16", {0x8848}, 1, 1, 0x2, 0x0, 0x0},             // ldrh r0, [r1, #2]
    {"ldst16", {0x9002}, 1, 1, 0x0, 0x0, 0x0},             // str r0, [sp, #8]
    {"ldst16", {0x98FF}, 1, 1, 0x0, 0x0, 0x0},             // ldr r0, [sp, #1020]
    {"ldst16", {0x4801}, 1, 1, 0x0, 0x0, 0x0},             // ldr r0, [pc, #4]
    {"sp-adr", {0xA001}, 1, 1, 0x0, 0x0, 0x0},             // adr r0, .+8
    {"sp-adr", {0xA802}, 1, 1, 0x0, 0x0, 0x0},             // add r0, sp, #8
    {"sp-adr", {0xB002}, 1, 1, 0x0, 0x0, 0x0},             // add sp, #8
    {"sp-adr", {0xB0FF}, 1, 1, 0x0, 0x0, 0x0},             // sub sp, #508
    {"push-pop", {0xB503}, 1, 1, 0x0, 0x0, 0x0},           // push {r0, r1, lr}
    {"push-pop", {0xBC83}, 1, 1, 0x0, 0x0, 0x0},           // pop {r0, r1, r7}
    {"push-pop", {0xE92D, 0x4FF0}, 2, 1, 0x0, 0x0, 0x0},   // push.w {r4, r5, r6, r7, r8, r9, r10, r11, lr}
    {"push-pop", {0xE8BD, 0x0FF0}, 2, 1, 0x0, 0x0, 0x0},   // pop.w {r4, r5, r6, r7, r8, r9, r10, r11}
    {"push-pop", {0xF84D, 0x4D04}, 2, 1, 0x0, 0x0, 0x0},   // str r4, [sp, #-4]!
    {"push-pop", {0xF85D, 0x4B04}, 2, 1, 0x0, 0x0, 0x0},   // ldr r4, [sp], #4
    {"extend", {0xB208}, 1, 1, 0x0, 0x0, 0x0},             // sxth r0, r1
    {"extend", {0xB248}, 1, 1, 0x0, 0x0, 0x0},             // sxtb r0, r1
    {"extend", {0xB288}, 1, 1, 0x0, 0x0, 0x0},             // uxth r0, r1
    {"extend", {0xB2C8}, 1, 1, 0x0, 0x0, 0x0},             // uxtb r0, r1
    {"extend", {0xFA0F, 0xF091}, 2, 1, 0x0, 0x0, 0x0},     // sxth.w r0, r1, ror #8
    {"extend", {0xFA1F, 0xF0A9}, 2, 1, 0x0, 0x0, 0x0},     // uxth.w r0, r9, ror #16
    {"extend", {0xFA4F, 0xFAB1}, 2, 1, 0x0, 0x0, 0x0},     // sxtb.w r10, r1, ror #24
    {"extend", {0xFA5F, 0xF081}, 2, 1, 0x0, 0x0, 0x0},     // uxtb.w r0, r1
    {"rev", {0xBA08}, 1, 1, 0x0, 0x0, 0x0},                // rev r0, r1
    {"rev", {0xBA48}, 1, 1, 0x0, 0x0, 0x0},                // rev16 r0, r1
    {"rev", {0xBAC8}, 1, 1, 0x0, 0x0, 0x0},                // revsh r0, r1
    {"rev", {0xFA91, 0xF881}, 2, 1, 0x0, 0x0, 0x0},        // rev.w r8, r1
    {"rev", {0xFA91, 0xF091}, 2, 1, 0x0, 0x0, 0x0},        // rev16.w r0, r1
    {"rev", {0xFA91, 0xF0A1}, 2, 1, 0x0, 0x0, 0x0},        // rbit r0, r1
    {"rev", {0xFA91, 0xF0B1}, 2, 1, 0x0, 0x0, 0x0},        // revsh.w r0, r1
    {"rev", {0xFAB1, 0xF081}, 2, 1, 0x0, 0x0, 0x0},        // clz r0, r1
    {"branch", {0xD002}, 1, 1, 0x0, 0x0, 0x0},             // beq .+8
    {"branch", {0xD102}, 1, 1, 0x0, 0x0, 0x0},             // bne .+8
    {"branch", {0xD202}, 1, 1, 0x0, 0x0, 0x0},             // bcs .+8
    {"branch", {0xD302}, 1, 1, 0x0, 0x0, 0x0},             // bcc .+8
    {"branch", {0xD402}, 1, 1, 0x0, 0x0, 0x0},             // bmi .+8
    {"branch", {0xD502}, 1, 1, 0x0, 0x0, 0x0},             // bpl .+8
    {"branch", {0xD602}, 1, 1, 0x0, 0x0, 0x0},             // bvs .+8
    {"branch", {0xD702}, 1, 1, 0x0, 0x0, 0x0},             // bvc .+8
    {"branch", {0xD8F4}, 1, 1, 0x0, 0x0, 0x0},             // bhi .-20
    {"branch", {0xD902}, 1, 1, 0x0, 0x0, 0x0},             // bls .+8
    {"branch", {0xDA02}, 1, 1, 0x0, 0x0, 0x0},             // bge .+8
    {"branch", {0xDB02}, 1, 1, 0x0, 0x0, 0x0},             // blt .+8
    {"branch", {0xDC02}, 1, 1, 0x0, 0x0, 0x0},             // bgt .+8
    {"branch", {0xDD02}, 1, 1, 0x0, 0x0, 0x0},             // ble .+8
    {"branch", {0xE7CC}, 1, 1, 0x0, 0x0, 0x0},             // b .-100
    {"branch", {0xB140}, 1, 1, 0x0, 0x2, 0x0},             // cbz r0, .+20
    {"branch", {0xBB00}, 1, 1, 0x0, 0x2, 0x0},             // cbnz r0, .+68
    {"branch", {0x4770}, 1, 1, 0x0, 0x0, 0x4000},          // bx lr
    {"branch", {0x4798}, 1, 1, 0x0, 0x0, 0x8},             // blx r3
    {"branch", {0xF000, 0x87FE}, 2, 1, 0x0, 0x0, 0x0},     // beq.w .+0x1000
    {"branch", {0xF73F, 0xABFE}, 2, 1, 0x0, 0x0, 0x0},     // bgt.w .-0x800
    {"branch", {0xF001, 0xBFFE}, 2, 1, 0x0, 0x0, 0x0},     // b.w .+0x2000
    {"branch", {0xF7FF, 0xFDFE}, 2, 1, 0x0, 0x0, 0x0},     // bl .-0x400
    {"alu32-reg", {0xEA01, 0x00C2}, 2, 1, 0x0, 0x0, 0x0},  // and.w r0, r1, r2, lsl #3
    {"alu32-reg", {0xEA51, 0x0052}, 2, 1, 0x0, 0x0, 0x0},  // orrs.w r0, r1, r2, lsr #1
    {"alu32-reg", {0xEA31, 0x0022}, 2, 1, 0x0, 0x0, 0x0},  // bics.w r0, r1, r2, asr #32
    {"alu32-reg", {0xEA91, 0x1BF2}, 2, 1, 0x0, 0x0, 0x0},  // eors.w r11, r1, r2, ror #7
    {"alu32-reg", {0xEB01, 0x0042}, 2, 1, 0x0, 0x0, 0x0},  // add.w r0, r1, r2, lsl #1
    {"alu32-reg", {0xEB11, 0x70D2}, 2, 1, 0x0, 0x0, 0x0},  // adds.w r0, r1, r2, lsr #31
    {"alu32-reg", {0xEBA1, 0x0002}, 2, 1, 0x0, 0x0, 0x0},  // sub.w r0, r1, r2
    {"alu32-reg", {0xEBB1, 0x1022}, 2, 1, 0x0, 0x0, 0x0},  // subs.w r0, r1, r2, asr #4
    {"alu32-reg", {0xEBD1, 0x0002}, 2, 1, 0x0, 0x0, 0x0},  // rsbs.w r0, r1, r2
    {"alu32-reg", {0xEB51, 0x0002}, 2, 1, 0x0, 0x0, 0x0},  // adcs.w r0, r1, r2
    {"alu32-reg", {0xEB71, 0x0082}, 2, 1, 0x0, 0x0, 0x0},  // sbcs.w r0, r1, r2, lsl #2
    {"alu32-reg", {0xEBB1, 0x0F82}, 2, 1, 0x0, 0x0, 0x0},  // cmp.w r1, r2, lsl #2
    {"alu32-reg", {0xEB11, 0x0F02}, 2, 1, 0x0, 0x0, 0x0},  // cmn.w r1, r2
    {"alu32-reg", {0xEA11, 0x0FD2}, 2, 1, 0x0, 0x0, 0x0},  // tst.w r1, r2, lsr #3
    {"alu32-reg", {0xEA91, 0x0F72}, 2, 1, 0x0, 0x0, 0x0},  // teq.w r1, r2, ror #1
    {"alu32-reg", {0xEA4F, 0x0001}, 2, 1, 0x0, 0x0, 0x0},  // mov.w r0, r1
    {"alu32-reg", {0xEA5F, 0x00C1}, 2, 1, 0x0, 0x0, 0x0},  // lsls.w r0, r1, #3
    {"alu32-reg", {0xEA7F, 0x1001}, 2, 1, 0x0, 0x0, 0x0},  // mvns.w r0, r1, lsl #4
    {"alu32-reg", {0xEA61, 0x0002}, 2, 1, 0x0, 0x0, 0x0},  // orn r0, r1, r2
    {"alu32-reg", {0xEA5F, 0x0031}, 2, 1, 0x0, 0x0, 0x0},  // rrxs r0, r1
    {"alu32-reg", {0xEB0D, 0x0002}, 2, 1, 0x0, 0x0, 0x0},  // add.w r0, sp, r2
    {"alu32-imm", {0xF001, 0x00FF}, 2, 1, 0x0, 0x0, 0x0},  // and.w r0, r1, #0xFF
    {"alu32-imm", {0xF011, 0x4000}, 2, 1, 0x0, 0x0, 0x0},  // ands.w r0, r1, #0x80000000
    {"alu32-imm", {0xF041, 0x10FF}, 2, 1, 0x0, 0x0, 0x0},  // orr.w r0, r1, #0x00FF00FF
    {"alu32-imm", {0xF051, 0x407F}, 2, 1, 0x0, 0x0, 0x0},  // orrs.w r0, r1, #0xFF000000
    {"alu32-imm", {0xF021, 0x6380}, 2, 1, 0x0, 0x0, 0x0},  // bic.w r3, r1, #0x4000000
    {"alu32-imm", {0xF091, 0x20AB}, 2, 1, 0x0, 0x0, 0x0},  // eors.w r0, r1, #0xAB00AB00
    {"alu32-imm", {0xF101, 0x0017}, 2, 1, 0x0, 0x0, 0x0},  // add.w r0, r1, #23
    {"alu32-imm", {0xF511, 0x707F}, 2, 1, 0x0, 0x0, 0x0},  // adds.w r0, r1, #0x3FC
    {"alu32-imm", {0xF5A1, 0x7080}, 2, 1, 0x0, 0x0, 0x0},  // sub.w r0, r1, #0x100
    {"alu32-imm", {0xF1B1, 0x0001}, 2, 1, 0x0, 0x0, 0x0},  // subs.w r0, r1, #1
    {"alu32-imm", {0xF5B3, 0x7FA0}, 2, 1, 0x0, 0x0, 0x0},  // cmp.w r3, #320
    {"alu32-imm", {0xF113, 0x0F01}, 2, 1, 0x0, 0x0, 0x0},  // cmn.w r3, #1
    {"alu32-imm", {0xF411, 0x4F00}, 2, 1, 0x0, 0x0, 0x0},  // tst.w r1, #0x8000
    {"alu32-imm", {0xF091, 0x5F00}, 2, 1, 0x0, 0x0, 0x0},  // teq.w r1, #0x20000000
    {"alu32-imm", {0xF04F, 0x6180}, 2, 1, 0x0, 0x0, 0x0},  // mov.w r1, #0x4000000
    {"alu32-imm", {0xF05F, 0x4000}, 2, 1, 0x0, 0x0, 0x0},  // movs.w r0, #0x80000000
    {"alu32-imm", {0xF06F, 0x0000}, 2, 1, 0x0, 0x0, 0x0},  // mvn.w r0, #0
    {"alu32-imm", {0xF1C1, 0x0000}, 2, 1, 0x0, 0x0, 0x0},  // rsb.w r0, r1, #0
    {"alu32-imm", {0xF151, 0x0001}, 2, 1, 0x0, 0x0, 0x0},  // adcs.w r0, r1, #1
    {"alu32-imm", {0xF171, 0x0001}, 2, 1, 0x0, 0x0, 0x0},  // sbcs.w r0, r1, #1
    {"alu32-imm", {0xF061, 0x00FF}, 2, 1, 0x0, 0x0, 0x0},  // orn r0, r1, #0xFF
    {"alu32-imm", {0xF1AD, 0x0D10}, 2, 1, 0x0, 0x0, 0x0},  // sub.w sp, sp, #16
    {"alu32-imm", {0xF10D, 0x0240}, 2, 1, 0x0, 0x0, 0x0},  // add.w r2, sp, #64
    {"plain-imm", {0xF601, 0x70FF}, 2, 1, 0x0, 0x0, 0x0},  // addw r0, r1, #0xFFF
    {"plain-imm", {0xF6A1, 0x20BC}, 2, 1, 0x0, 0x0, 0x0},  // subw r0, r1, #0xABC
    {"plain-imm", {0xF643, 0x72FC}, 2, 1, 0x0, 0x0, 0x0},  // movw r2, #16380
    {"plain-imm", {0xF2C1, 0x2234}, 2, 1, 0x0, 0x0, 0x0},  // movt r2, #0x1234
    {"plain-imm", {0xF3C1, 0x1007}, 2, 1, 0x0, 0x0, 0x0},  // ubfx r0, r1, #4, #8
    {"plain-imm", {0xF3C1, 0x001F}, 2, 1, 0x0, 0x0, 0x0},  // ubfx r0, r1, #0, #32
    {"plain-imm", {0xF341, 0x00C4}, 2, 1, 0x0, 0x0, 0x0},  // sbfx r0, r1, #3, #5
    {"plain-imm", {0xF341, 0x70C0}, 2, 1, 0x0, 0x0, 0x0},  // sbfx r0, r1, #31, #1
    {"plain-imm", {0xF361, 0x2013}, 2, 1, 0x0, 0x0, 0x0},  // bfi r0, r1, #8, #12
    {"plain-imm", {0xF36F, 0x1017}, 2, 1, 0x0, 0x0, 0x0},  // bfc r0, #4, #20
    {"plain-imm", {0xF20F, 0x30FC}, 2, 1, 0x0, 0x0, 0x0},  // adr.w r0, .+0x400
    {"ldst32", {0xF8D2, 0x30B4}, 2, 1, 0x4, 0x0, 0x0},     // ldr.w r3, [r2, #180]
    {"ldst32", {0xF8C2, 0x1FFF}, 2, 1, 0x4, 0x0, 0x0},     // str.w r1, [r2, #4095]
    {"ldst32", {0xF817, 0x4B01}, 2, 1, 0x80, 0x0, 0x0},    // ldrb.w r4, [r7], #1
    {"ldst32", {0xF851, 0x0F04}, 2, 1, 0x2, 0x0, 0x0},     // ldr r0, [r1, #4]!
    {"ldst32", {0xF841, 0x0C04}, 2, 1, 0x2, 0x0, 0x0},     // str r0, [r1, #-4]
    {"ldst32", {0xF841, 0x0908}, 2, 1, 0x2, 0x0, 0x0},     // str r0, [r1], #-8
    {"ldst32", {0xF851, 0x0022}, 2, 1, 0x2, 0x4, 0x0},     // ldr.w r0, [r1, r2, lsl #2]
    {"ldst32", {0xF821, 0x0012}, 2, 1, 0x2, 0x4, 0x0},     // strh.w r0, [r1, r2, lsl #1]
    {"ldst32", {0xF9B1, 0x0006}, 2, 1, 0x2, 0x0, 0x0},     // ldrsh.w r0, [r1, #6]
    {"ldst32", {0xF911, 0x0C03}, 2, 1, 0x2, 0x0, 0x0},     // ldrsb.w r0, [r1, #-3]
    {"ldst32", {0xF8B1, 0x0002}, 2, 1, 0x2, 0x0, 0x0},     // ldrh.w r0, [r1, #2]
    {"ldst32", {0xF881, 0xE0FF}, 2, 1, 0x2, 0x0, 0x0},     // strb.w lr, [r1, #255]
    {"ldst32", {0xF85F, 0x0008}, 2, 1, 0x0, 0x0, 0x0},     // ldr.w r0, [pc, #-8]
    {"ldst32", {0xF8DF, 0x5064}, 2, 1, 0x0, 0x0, 0x0},     // ldr.w r5, [pc, #100]
    {"shift32", {0xFA01, 0xF002}, 2, 1, 0x0, 0x4, 0x0},    // lsl.w r0, r1, r2
    {"shift32", {0xFA31, 0xF002}, 2, 1, 0x0, 0x4, 0x0},    // lsrs.w r0, r1, r2
    {"shift32", {0xFA51, 0xF002}, 2, 1, 0x0, 0x4, 0x0},    // asrs.w r0, r1, r2
    {"shift32", {0xFA61, 0xF002}, 2, 1, 0x0, 0x4, 0x0},    // ror.w r0, r1, r2
    {"multiply", {0xFB01, 0xF002}, 2, 1, 0x0, 0x0, 0x0},   // mul.w r0, r1, r2
    {"multiply", {0xFB01, 0x3002}, 2, 1, 0x0, 0x0, 0x0},   // mla r0, r1, r2, r3
    {"multiply", {0xFB01, 0x3012}, 2, 1, 0x0, 0x0, 0x0},   // mls r0, r1, r2, r3
    {"multiply", {0xFB82, 0x0103}, 2, 1, 0x0, 0x0, 0x0},   // smull r0, r1, r2, r3
    {"multiply", {0xFBA2, 0x0103}, 2, 1, 0x0, 0x0, 0x0},   // umull r0, r1, r2, r3
    {"multiply", {0xFBC2, 0x0103}, 2, 1, 0x0, 0x0, 0x0},   // smlal r0, r1, r2, r3
    {"multiply", {0xFBE2, 0x0103}, 2, 1, 0x0, 0x0, 0x0},   // umlal r0, r1, r2, r3
    {"multiply", {0xFB91, 0xF0F2}, 2, 1, 0x0, 0x0, 0x0},   // sdiv r0, r1, r2
    {"multiply", {0xFBB1, 0xF0F2}, 2, 1, 0x0, 0x0, 0x0},   // udiv r0, r1, r2
    {"misc", {0xBF00}, 1, 1, 0x0, 0x0, 0x0},               // nop
    {"sequence", {0x1880, 0x4159, 0xD202}, 3, 3, 0x0, 0x0, 0x0},  // adds r0, r0, r2; adcs r1, r3; bcs .+8
    {"sequence", {0x1E48, 0x419A, 0xD604, 0xD4F4}, 4, 4, 0x0, 0x0, 0x0},  // subs r0, r1, #1; sbcs r2, r3; bvs
                                                                          // .+12; bmi .-20
    {"sequence", {0xB510, 0x9C01, 0x9400, 0xBC30}, 4, 4, 0x0, 0x0, 0x0},  // push {r4, lr}; ldr r4, [sp, #4];
                                                                          // str r4, [sp]; pop {r4, r5}
};

// Left to Unicorn: never decoded.
const std::array<std::uint16_t, 2> kOutside[] = {
    {0xBF08},          // it eq
    {0xDF01},          // svc #1
    {0xBE00},          // bkpt #0
    {0xB672},          // cpsid i
    {0xF380, 0x8811},  // msr basepri, r0
    {0xF3EF, 0x8010},  // mrs r0, primask
    {0xE890, 0x0006},  // ldm r0, {r1, r2}
    {0xE9D2, 0x0100},  // ldrd r0, r1, [r2]
    {0xE8DF, 0xF000},  // tbb [pc, r0]
    {0xBF30},          // wfi
    {0x46F7},          // mov pc, lr
    {0xF85D, 0xFB04},  // ldr pc, [sp], #4
    {0x4487},          // add pc, r0
    {0xE895, 0x0003},  // ldmia.w r5, {r0, r1}
    {0xE903, 0x0003},  // stmdb r3, {r0, r1}
    {0xDE00},          // udf #0
    {0xE851, 0x0F00},  // ldrex r0, [r1]
    {0xF301, 0x0007},  // ssat r0, #8, r1
    {0xF3BF, 0x8F4F},  // dsb
    {0xC806},          // ldmia r0!, {r1, r2}
    {0xC002},          // stmia r0!, {r1}
};

struct Bus {
  std::vector<std::uint8_t>& code;
  std::vector<std::uint8_t>& ram;
  std::uint8_t* stack(std::uint32_t a, std::uint32_t bytes, bool = false) {
    return a >= kRamBase && a - kRamBase + bytes <= kRamSize ? &ram[a - kRamBase] : nullptr;
  }
  bool load(std::uint32_t a, unsigned size, std::uint32_t& v) {
    if (a + size <= kCodeSize) {
      std::memcpy(&v, &code[a], size);
      return true;
    }
    const std::uint8_t* p = stack(a, size);
    if (p == nullptr) return false;
    std::memcpy(&v, p, size);
    return true;
  }
  bool store(std::uint32_t a, unsigned size, std::uint32_t v) {
    std::uint8_t* p = stack(a, size);
    if (p == nullptr) return false;
    std::memcpy(p, &v, size);
    return true;
  }
};

constexpr std::array<int, 17> kIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

class Oracle {
 public:
  Oracle() {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc_, 0, kCodeSize, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc_, kRamBase, kRamSize, UC_PROT_ALL), UC_ERR_OK);
  }
  ~Oracle() { uc_close(uc_); }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Runs `count` instructions from `r` (r[15]: where) over the code loaded and `ram`; false when
  // Unicorn stopped with an error.
  void load(const std::vector<std::uint8_t>& code) {
    uc_mem_write(uc_, 0, code.data(), code.size());
    (void)uc_ctl_remove_cache(uc_, 0, kCodeSize);
  }
  bool run(thumb::Registers& r, std::vector<std::uint8_t>& ram, int count) {
    uc_mem_write(uc_, kRamBase, ram.data(), ram.size());
    std::array<const void*, 17> in{};
    thumb::Registers start = r;
    start[15] |= 1;
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = &start[i];
    uc_reg_write_batch(uc_, const_cast<int*>(kIds.data()), const_cast<void* const*>(in.data()), 17);
    const uc_err e = uc_emu_start(uc_, start[15], 0xFFFF'FFF0, 0, static_cast<std::size_t>(count));
    std::array<void*, 17> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = &r[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kIds.data()), out.data(), 17);
    uc_mem_read(uc_, kRamBase, ram.data(), ram.size());
    return e == UC_ERR_OK;
  }

 private:
  uc_engine* uc_ = nullptr;
};

// Runs `count` instructions on the interpreter; false when one is outside the subset or refused.
bool interpret(thumb::Registers& r, Bus& bus, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint32_t pc = r[15];
    std::uint16_t h = 0, h2 = 0;
    std::memcpy(&h, &bus.code[pc], 2);
    std::memcpy(&h2, &bus.code[pc + 2], 2);
    const thumb::Op op = thumb::decode(pc, h, h2);
    if (op.kind == thumb::Kind::None) return false;
    const thumb::Outcome o = thumb::execute(op, r, bus);
    if (o.flow == thumb::Flow::Next)
      r[15] = pc + op.length;
    else if (o.flow != thumb::Flow::Jump)
      return false;
  }
  return true;
}

std::uint32_t edgy(std::mt19937& rng) {
  static constexpr std::uint32_t kEdges[] = {0,           1,           2,           31,          32,
                                             33,          0x7FFF'FFFF, 0x8000'0000, 0xFFFF'FFFF, 0xFFFF'FFFE,
                                             0x0000'FFFF, 0x0000'8000, 0x0000'0080, 0xFFFF'FF80};
  const std::uint32_t pick = rng() % 4;
  if (pick == 0) return kEdges[rng() % std::size(kEdges)];
  if (pick == 1) return rng() % 256;
  return static_cast<std::uint32_t>(rng());
}

TEST(Interpreter, EveryInstructionAgreesWithUnicorn) {
  Oracle oracle;
  // NOLINTNEXTLINE(cert-msc51-cpp): a fixed seed, so that a failing case fails again
  std::mt19937 rng(2027);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.group << " case " << std::hex << c.code[0]);
    std::vector<std::uint8_t> code(kCodeSize);
    for (std::uint32_t a = 0; a < kCodeSize; a += 2) {  // NOPs around the case (and as literals)
      const std::uint16_t nop = 0xBF00;
      std::memcpy(&code[a], &nop, 2);
    }
    for (std::size_t i = 0; i < c.halfwords; ++i) std::memcpy(&code[kCodeAt + 2 * i], &c.code[i], 2);
    oracle.load(code);
    for (int trial = 0; trial < kTrials; ++trial) {
      thumb::Registers r{};
      for (int i = 0; i < 15; ++i) {
        const auto bit = 1u << i;
        r[static_cast<std::size_t>(i)] = (c.ram_regs & bit) != 0     ? kRamBase + 0x400 + (rng() % 0x400)
                                         : (c.small_regs & bit) != 0 ? rng() % 64
                                         : (c.code_regs & bit) != 0  ? ((rng() % 0x7000 + 0x1000) & ~1u) | 1
                                                                     : edgy(rng);
      }
      r[13] = kRamBase + 0x800 + 8 * (rng() % 64);
      r[15] = kCodeAt;
      r[thumb::kXpsr] = (static_cast<std::uint32_t>(rng()) & 0xF000'0000u) | 0x0100'0000u;
      std::vector<std::uint8_t> ram(kRamSize);
      for (auto& b : ram) b = static_cast<std::uint8_t>(rng());

      thumb::Registers expected = r, got = r;
      std::vector<std::uint8_t> expected_ram = ram, got_ram = ram;
      ASSERT_TRUE(oracle.run(expected, expected_ram, c.instructions));
      Bus bus{code, got_ram};
      ASSERT_TRUE(interpret(got, bus, c.instructions)) << "not run by the interpreter";
      for (std::size_t i = 0; i < 16; ++i)
        ASSERT_EQ(got[i], expected[i]) << "r" << i << " from r0-r3 " << r[0] << " " << r[1] << " " << r[2]
                                       << " " << r[3] << " flags " << (r[thumb::kXpsr] >> 28);
      ASSERT_EQ(got[thumb::kXpsr] & 0xF000'0000u, expected[thumb::kXpsr] & 0xF000'0000u)
          << "flags from r0-r3 " << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " flags "
          << (r[thumb::kXpsr] >> 28);
      ASSERT_TRUE(got_ram == expected_ram) << "RAM";
    }
  }
}

TEST(Interpreter, LeavesEverythingElseToUnicorn) {
  for (const auto& e : kOutside)
    EXPECT_EQ(thumb::decode(kCodeAt, e[0], e[1]).kind, thumb::Kind::None) << std::hex << e[0] << " " << e[1];
}

}  // namespace
}  // namespace test
