// The Thumb-2 subset the emulator runs without Unicorn: data processing with the flags,
// multiplies and divides, loads and stores of one register (immediate, register and literal
// offsets), push and pop, and the branches (B, B<cond>, CBZ/CBNZ, BL, BX, BLX). An
// instruction outside the subset is never decoded, so a block holding one is left to Unicorn.
// Decoding happens once per instruction into an Op; execution is a pure function of the Op,
// the registers and a bus, so that the same code runs in the core and in the tests that compare
// it with Unicorn.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace sim::emulator::thumb {

// r0-r12, SP, LR, PC (the instruction's own address while it runs) and xPSR.
using Registers = std::array<std::uint32_t, 17>;
constexpr std::size_t kXpsr = 16;
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

enum class Kind : std::uint8_t {
  None,  // not in the subset
  Nop,
  Alu,  // data processing: `alu` on rn and the second operand, into rd
  Mul,  // rd = rn * rm (+ ra, or ra - for Mls); flags N, Z when `set`
  Mla,
  Mls,
  MulLong,  // rd (low), ra (high) = rn * rm, `alu`: 0 SMULL, 1 UMULL, 2 SMLAL, 3 UMLAL
  Div,      // `alu`: 0 SDIV, 1 UDIV; by zero gives 0 (CCR.DIV_0_TRP off)
  Extend,   // `alu`: 0 SXTH, 1 UXTH, 2 SXTB, 3 UXTB of rm rotated right by `amount`
  Rev,      // `alu`: 0 REV, 1 REV16, 2 RBIT, 3 REVSH, 4 CLZ
  Bfx,      // `alu`: 0 UBFX, 1 SBFX: rd = rn[amount + imm - 1 : amount]
  Bfi,      // rd[amount + imm - 1 : amount] = rn (rn 15: zeros, BFC)
  MovT,     // rd[31:16] = imm
  Load,     // rd = memory[address], `size` bytes, `sign`; writeback to rn when `wb`
  Store,
  Push,  // the registers of `imm` (a mask) below SP, SP moved down
  Pop,   // the registers of `imm` from SP, SP moved up; PC among them is a branch
  B,     // to imm
  Bcc,   // to imm when `cond` holds
  Cbz,   // to imm when rn is zero (`alu` 0) or not (`alu` 1)
  Bl,    // LR = next | 1, to imm
  Bx,    // to rm, Thumb bit cleared (an EXC_RETURN value: exception return)
  Blx,
};

// The second operand of Alu: an immediate (`imm`, with `carry` 0 or 1 the shifter's carry, 2:
// the flag's own), rm shifted by an immediate (`shift` 0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX by
// `amount`), or rm shifted by the bottom byte of rs.
enum class Operand : std::uint8_t { Imm, ShiftImm, ShiftReg };
enum class AluOp : std::uint8_t {
  And,
  Bic,
  Orr,
  Orn,
  Eor,
  Add,
  Adc,
  Sbc,
  Sub,
  Rsb,
  Mov,
  Mvn,
  Tst,
  Teq,
  Cmp,
  Cmn
};

struct Op {
  Kind kind = Kind::None;
  std::uint8_t length = 2;  // bytes
  std::uint8_t rd = 0, rn = 0, rm = 0, rs = 0;
  std::uint8_t alu = 0;
  Operand operand = Operand::Imm;
  std::uint8_t shift = 0, amount = 0, carry = 2;
  bool set = false;  // sets the flags
  std::uint8_t cond = 14;
  std::uint8_t size = 4;
  bool sign = false, index = true, add = true, wb = false;
  std::uint32_t imm = 0;
};

// The instruction at `addr` (`h2`: its second halfword when wide), or an Op of Kind::None.
[[nodiscard]] Op decode(std::uint32_t addr, std::uint16_t h, std::uint16_t h2);

// What an instruction left to do next.
enum class Flow : std::uint8_t {
  Next,    // the following instruction
  Jump,    // r[15] holds the target
  Return,  // a branch to EXC_RETURN (`target`): the exception model returns
  Refuse,  // not run, nothing changed: Unicorn must run it (an access where no bus answers here,
           // a branch into ARM state or an EXC_RETURN outside a handler)
};
struct Outcome {
  Flow flow = Flow::Next;
  std::uint32_t target = 0;
};

[[nodiscard]] constexpr bool condition(std::uint32_t xpsr, unsigned cond) {
  const bool n = (xpsr & kN) != 0, z = (xpsr & kZ) != 0, c = (xpsr & kC) != 0, v = (xpsr & kV) != 0;
  bool r = false;
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = n == v && !z;
      break;
    default:
      return true;
  }
  return (cond & 1) != 0 ? !r : r;
}

struct Shifted {
  std::uint32_t value;
  bool carry;
};

// The shifter: `type` 0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX, by `n` (any amount, as a register gives).
[[nodiscard, gnu::always_inline]] constexpr Shifted shift_c(std::uint32_t x, unsigned type, unsigned n,
                                                            bool carry) {
  if (type == 4) return {(x >> 1) | (carry ? 0x8000'0000u : 0), (x & 1) != 0};
  if (n == 0) return {x, carry};
  switch (type) {
    case 0:
      if (n < 32) return {x << n, ((x >> (32 - n)) & 1) != 0};
      return {0, n == 32 && (x & 1) != 0};
    case 1:
      if (n < 32) return {x >> n, ((x >> (n - 1)) & 1) != 0};
      return {0, n == 32 && (x >> 31) != 0};
    case 2: {
      const bool negative = (x >> 31) != 0;
      if (n < 32) return {(x >> n) | (negative ? ~(0xFFFF'FFFFu >> n) : 0), ((x >> (n - 1)) & 1) != 0};
      return {negative ? 0xFFFF'FFFFu : 0, negative};
    }
    default: {
      const std::uint32_t r = std::rotr(x, static_cast<int>(n & 31));
      return {r, (r >> 31) != 0};
    }
  }
}

// Runs one instruction at r[15]. The bus gives `load(addr, size, value)` and `store(addr, size,
// value)`, false where nothing answers there without Unicorn (before any effect), and
// `stack(addr, bytes, store)`, the host bytes of RAM or nullptr likewise.
template <class Bus>
[[nodiscard]] Outcome execute(const Op& op, Registers& r, Bus& bus) {
  std::uint32_t& xpsr = r[kXpsr];
  const bool carry_in = (xpsr & kC) != 0;
  const auto set_nz = [&xpsr](std::uint32_t v) { xpsr = (xpsr & ~(kN | kZ)) | (v & kN) | (v == 0 ? kZ : 0); };
  switch (op.kind) {
    case Kind::Nop:
      return {};
    case Kind::Alu: {
      Shifted b{op.imm, op.carry == 2 ? carry_in : op.carry == 1};
      if (op.operand == Operand::ShiftImm)
        b = shift_c(r[op.rm], op.shift, op.amount, carry_in);
      else if (op.operand == Operand::ShiftReg)
        b = shift_c(r[op.rm], op.shift, r[op.rs] & 0xFF, carry_in);
      const std::uint32_t a = r[op.rn];
      std::uint32_t result = 0;
      bool arith = false, c = b.carry, v = false, write = true;
      const auto add_with_carry = [&](std::uint32_t x, std::uint32_t y, bool cin) {
        const std::uint64_t u = std::uint64_t{x} + y + (cin ? 1 : 0);
        result = static_cast<std::uint32_t>(u);
        c = (u >> 32) != 0;
        v = ((~(x ^ y) & (x ^ result)) >> 31) != 0;
        arith = true;
      };
      switch (static_cast<AluOp>(op.alu)) {
        case AluOp::And:
          result = a & b.value;
          break;
        case AluOp::Bic:
          result = a & ~b.value;
          break;
        case AluOp::Orr:
          result = a | b.value;
          break;
        case AluOp::Orn:
          result = a | ~b.value;
          break;
        case AluOp::Eor:
          result = a ^ b.value;
          break;
        case AluOp::Mov:
          result = b.value;
          break;
        case AluOp::Mvn:
          result = ~b.value;
          break;
        case AluOp::Tst:
          result = a & b.value, write = false;
          break;
        case AluOp::Teq:
          result = a ^ b.value, write = false;
          break;
        case AluOp::Add:
          add_with_carry(a, b.value, false);
          break;
        case AluOp::Adc:
          add_with_carry(a, b.value, carry_in);
          break;
        case AluOp::Sub:
          add_with_carry(a, ~b.value, true);
          break;
        case AluOp::Sbc:
          add_with_carry(a, ~b.value, carry_in);
          break;
        case AluOp::Rsb:
          add_with_carry(~a, b.value, true);
          break;
        case AluOp::Cmp:
          add_with_carry(a, ~b.value, true), write = false;
          break;
        case AluOp::Cmn:
          add_with_carry(a, b.value, false), write = false;
          break;
      }
      if (write) r[op.rd] = result;
      if (op.set) {
        set_nz(result);
        xpsr = (xpsr & ~kC) | (c ? kC : 0);
        if (arith) xpsr = (xpsr & ~kV) | (v ? kV : 0);
      }
      return {};
    }
    case Kind::Mul:
    case Kind::Mla:
    case Kind::Mls: {
      const std::uint32_t p = r[op.rn] * r[op.rm];
      const std::uint32_t result = op.kind == Kind::Mul   ? p
                                   : op.kind == Kind::Mla ? r[op.rs] + p
                                                          : r[op.rs] - p;
      r[op.rd] = result;
      if (op.set) set_nz(result);
      return {};
    }
    case Kind::MulLong: {
      const bool is_signed = (op.alu & 1) == 0;
      std::uint64_t p = is_signed
                            ? static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(r[op.rn])} *
                                                         static_cast<std::int32_t>(r[op.rm]))
                            : std::uint64_t{r[op.rn]} * r[op.rm];
      if (op.alu >= 2) p += (std::uint64_t{r[op.rs]} << 32) | r[op.rd];
      r[op.rd] = static_cast<std::uint32_t>(p);
      r[op.rs] = static_cast<std::uint32_t>(p >> 32);
      return {};
    }
    case Kind::Div: {
      const std::uint32_t n = r[op.rn], d = r[op.rm];
      std::uint32_t q = 0;
      if (d != 0) {
        if (op.alu == 1)
          q = n / d;
        else if (n == 0x8000'0000u && d == 0xFFFF'FFFFu)
          q = n;  // the one quotient that does not fit: the architecture's result
        else
          q = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) / static_cast<std::int32_t>(d));
      }
      r[op.rd] = q;
      return {};
    }
    case Kind::Extend: {
      const std::uint32_t x = std::rotr(r[op.rm], op.amount);
      switch (op.alu) {
        case 0:
          r[op.rd] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(x)));
          break;
        case 1:
          r[op.rd] = x & 0xFFFF;
          break;
        case 2:
          r[op.rd] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(x)));
          break;
        default:
          r[op.rd] = x & 0xFF;
          break;
      }
      return {};
    }
    case Kind::Rev: {
      const std::uint32_t x = r[op.rm];
      switch (op.alu) {
        case 0:
          r[op.rd] = __builtin_bswap32(x);
          break;
        case 1:
          r[op.rd] = ((x & 0x00FF'00FFu) << 8) | ((x >> 8) & 0x00FF'00FFu);
          break;
        case 2: {
          std::uint32_t v = 0;
          for (unsigned i = 0; i < 32; ++i) v |= ((x >> i) & 1) << (31 - i);
          r[op.rd] = v;
          break;
        }
        case 3:
          r[op.rd] = static_cast<std::uint32_t>(static_cast<std::int32_t>(
              static_cast<std::int16_t>(static_cast<std::uint16_t>(((x & 0xFF) << 8) | ((x >> 8) & 0xFF)))));
          break;
        default:
          r[op.rd] = static_cast<std::uint32_t>(std::countl_zero(x));
          break;
      }
      return {};
    }
    case Kind::Bfx: {
      const unsigned width = op.imm;
      const std::uint32_t x = r[op.rn] >> op.amount;
      const std::uint32_t mask = width >= 32 ? 0xFFFF'FFFFu : (1u << width) - 1;
      std::uint32_t v = x & mask;
      if (op.alu == 1 && width < 32 && ((v >> (width - 1)) & 1) != 0) v |= ~mask;
      r[op.rd] = v;
      return {};
    }
    case Kind::Bfi: {
      const unsigned width = op.imm;
      const std::uint32_t mask = (width >= 32 ? 0xFFFF'FFFFu : (1u << width) - 1) << op.amount;
      const std::uint32_t src = op.rn == 15 ? 0 : r[op.rn] << op.amount;
      r[op.rd] = (r[op.rd] & ~mask) | (src & mask);
      return {};
    }
    case Kind::MovT:
      r[op.rd] = (r[op.rd] & 0xFFFF) | (op.imm << 16);
      return {};
    case Kind::Load:
    case Kind::Store: {
      // rn 15: a literal, `imm` its address.
      const std::uint32_t base = op.rn == 15 ? 0 : r[op.rn];
      const std::uint32_t offset = op.operand == Operand::ShiftImm ? r[op.rm] << op.amount : op.imm;
      const std::uint32_t offset_addr = op.add ? base + offset : base - offset;
      const std::uint32_t address = op.index ? offset_addr : base;
      if (op.kind == Kind::Store) {
        if (!bus.store(address, op.size, op.size == 4 ? r[op.rd] : r[op.rd] & ((1u << (8 * op.size)) - 1)))
          return {Flow::Refuse};
      } else {
        std::uint32_t v = 0;
        if (!bus.load(address, op.size, v)) return {Flow::Refuse};
        if (op.sign)
          v = op.size == 1
                  ? static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)))
                  : static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
        r[op.rd] = v;
      }
      if (op.wb) r[op.rn] = offset_addr;
      return {};
    }
    case Kind::Push: {
      const auto bytes = static_cast<std::uint32_t>(4 * std::popcount(op.imm));
      const std::uint32_t sp = r[13] - bytes;
      std::uint8_t* at = (sp & 3) == 0 ? bus.stack(sp, bytes, true) : nullptr;
      if (at == nullptr) return {Flow::Refuse};
      for (unsigned i = 0; i < 15; ++i)
        if ((op.imm >> i & 1) != 0) {
          std::memcpy(at, &r[i], 4);
          at += 4;
        }
      r[13] = sp;
      return {};
    }
    case Kind::Pop: {
      const auto bytes = static_cast<std::uint32_t>(4 * std::popcount(op.imm));
      const std::uint32_t sp = r[13];
      const std::uint8_t* at = (sp & 3) == 0 ? bus.stack(sp, bytes, false) : nullptr;
      if (at == nullptr) return {Flow::Refuse};
      std::uint32_t target = 0;
      if ((op.imm >> 15 & 1) != 0) {
        std::memcpy(&target, at + bytes - 4, 4);
        if ((target & 1) == 0 || (target >= 0xF000'0000u && (target < 0xFFFF'FF00u || (xpsr & 0x1FF) == 0)))
          return {Flow::Refuse};
      }
      for (unsigned i = 0; i < 15; ++i)
        if ((op.imm >> i & 1) != 0) {
          std::memcpy(&r[i], at, 4);
          at += 4;
        }
      r[13] = sp + bytes;
      if ((op.imm >> 15 & 1) == 0) return {};
      if (target >= 0xF000'0000u) return {Flow::Return, target};
      r[15] = target & ~1u;
      return {Flow::Jump};
    }
    case Kind::B:
      r[15] = op.imm;
      return {Flow::Jump};
    case Kind::Bcc:
      if (!condition(xpsr, op.cond)) return {};
      r[15] = op.imm;
      return {Flow::Jump};
    case Kind::Cbz:
      if ((r[op.rn] == 0) == (op.alu == 1)) return {};
      r[15] = op.imm;
      return {Flow::Jump};
    case Kind::Bl:
      r[14] = (r[15] + 4) | 1;
      r[15] = op.imm;
      return {Flow::Jump};
    case Kind::Bx:
    case Kind::Blx: {
      const std::uint32_t target = r[op.rm];
      if ((target & 1) == 0 ||
          (target >= 0xF000'0000u && (op.kind == Kind::Blx || target < 0xFFFF'FF00u || (xpsr & 0x1FF) == 0)))
        return {Flow::Refuse};
      if (op.kind == Kind::Blx) r[14] = (r[15] + 2) | 1;
      if (target >= 0xF000'0000u) return {Flow::Return, target};
      r[15] = target & ~1u;
      return {Flow::Jump};
    }
    case Kind::None:
      break;
  }
  return {Flow::Refuse};
}

}  // namespace sim::emulator::thumb
