#include "interpreter.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "cortex_m3.hpp"
#include "cortex_m3_detail.hpp"
#include "vboard/memory_map.hpp"

namespace sim::emulator::thumb {

namespace {

constexpr std::uint8_t kKeep = 2;  // the shifter's carry is the flag's own

// ThumbExpandImm_C: the value, and the carry it gives (kKeep for the replicated forms).
constexpr std::pair<std::uint32_t, std::uint8_t> expand_imm(std::uint32_t imm12) {
  const std::uint32_t b = imm12 & 0xFF;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3) {
      case 0:
        return {b, kKeep};
      case 1:
        return {b << 16 | b, kKeep};
      case 2:
        return {b << 24 | b << 8, kKeep};
      default:
        return {b << 24 | b << 16 | b << 8 | b, kKeep};
    }
  }
  const std::uint32_t v = std::rotr((imm12 & 0x7F) | 0x80, static_cast<int>(imm12 >> 7));
  return {v, static_cast<std::uint8_t>(v >> 31)};
}

constexpr Op alu(AluOp o, unsigned rd, unsigned rn, bool set) {
  Op op;
  op.kind = Kind::Alu;
  op.alu = static_cast<std::uint8_t>(o);
  op.rd = static_cast<std::uint8_t>(rd);
  op.rn = static_cast<std::uint8_t>(rn);
  op.set = set;
  return op;
}
constexpr Op with_imm(Op op, std::uint32_t imm, std::uint8_t carry = kKeep) {
  op.operand = Operand::Imm;
  op.imm = imm;
  op.carry = carry;
  return op;
}
constexpr Op with_shift(Op op, unsigned rm, unsigned type, unsigned amount) {
  op.operand = Operand::ShiftImm;
  op.rm = static_cast<std::uint8_t>(rm);
  op.shift = static_cast<std::uint8_t>(type);
  op.amount = static_cast<std::uint8_t>(amount);
  return op;
}
// DecodeImmShift: LSR and ASR #0 mean 32, ROR #0 is RRX.
constexpr Op with_imm_shift(Op op, unsigned rm, unsigned type, unsigned imm5) {
  if (imm5 == 0 && (type == 1 || type == 2)) return with_shift(op, rm, type, 32);
  if (imm5 == 0 && type == 3) return with_shift(op, rm, 4, 1);
  return with_shift(op, rm, type, imm5);
}
constexpr Op memory(Kind kind, unsigned rt, unsigned rn, unsigned size, bool sign = false) {
  Op op;
  op.kind = kind;
  op.rd = static_cast<std::uint8_t>(rt);
  op.rn = static_cast<std::uint8_t>(rn);
  op.size = static_cast<std::uint8_t>(size);
  op.sign = sign;
  return op;
}
constexpr Op branch(Kind kind, std::uint32_t target) {
  Op op;
  op.kind = kind;
  op.imm = target;
  return op;
}
constexpr Op simple(Kind kind, unsigned rd, unsigned rm, unsigned sub) {
  Op op;
  op.kind = kind;
  op.rd = static_cast<std::uint8_t>(rd);
  op.rm = static_cast<std::uint8_t>(rm);
  op.alu = static_cast<std::uint8_t>(sub);
  return op;
}

constexpr std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

Op decode16(std::uint32_t addr, std::uint16_t h) {
  const unsigned lo = h & 7, mid = (h >> 3) & 7, hi8 = (h >> 8) & 7;
  const std::uint32_t pc = addr + 4;
  switch (h >> 12) {
    case 0x0:
    case 0x1: {
      const unsigned op = (h >> 11) & 3;
      if (op < 3) return with_imm_shift(alu(AluOp::Mov, lo, 0, true), mid, op, (h >> 6) & 31);
      const unsigned rm = (h >> 6) & 7;
      const AluOp o = (h & 0x200) != 0 ? AluOp::Sub : AluOp::Add;
      if ((h & 0x400) != 0) return with_imm(alu(o, lo, mid, true), rm);
      return with_shift(alu(o, lo, mid, true), rm, 0, 0);
    }
    case 0x2:
    case 0x3: {
      static constexpr AluOp kOps[] = {AluOp::Mov, AluOp::Cmp, AluOp::Add, AluOp::Sub};
      return with_imm(alu(kOps[(h >> 11) & 3], hi8, hi8, true), h & 0xFF);
    }
    case 0x4:
      if ((h & 0xFC00) == 0x4000) {
        const unsigned op = (h >> 6) & 0xF;
        const Op base = alu(AluOp::Mov, lo, lo, true);
        switch (op) {
          case 0x0:
            return with_shift(alu(AluOp::And, lo, lo, true), mid, 0, 0);
          case 0x1:
            return with_shift(alu(AluOp::Eor, lo, lo, true), mid, 0, 0);
          case 0x2:
          case 0x3:
          case 0x4:
          case 0x7: {
            Op op2 = with_shift(base, lo, op == 0x2 ? 0 : op == 0x3 ? 1 : op == 0x4 ? 2 : 3, 0);
            op2.operand = Operand::ShiftReg;
            op2.rs = static_cast<std::uint8_t>(mid);
            return op2;
          }
          case 0x5:
            return with_shift(alu(AluOp::Adc, lo, lo, true), mid, 0, 0);
          case 0x6:
            return with_shift(alu(AluOp::Sbc, lo, lo, true), mid, 0, 0);
          case 0x8:
            return with_shift(alu(AluOp::Tst, lo, lo, true), mid, 0, 0);
          case 0x9:
            return with_imm(alu(AluOp::Rsb, lo, mid, true), 0);
          case 0xA:
            return with_shift(alu(AluOp::Cmp, lo, lo, true), mid, 0, 0);
          case 0xB:
            return with_shift(alu(AluOp::Cmn, lo, lo, true), mid, 0, 0);
          case 0xC:
            return with_shift(alu(AluOp::Orr, lo, lo, true), mid, 0, 0);
          case 0xD: {
            Op m = simple(Kind::Mul, lo, lo, 0);
            m.rn = static_cast<std::uint8_t>(mid);
            m.set = true;
            return m;
          }
          case 0xE:
            return with_shift(alu(AluOp::Bic, lo, lo, true), mid, 0, 0);
          default:
            return with_shift(alu(AluOp::Mvn, lo, lo, true), mid, 0, 0);
        }
      }
      if ((h & 0xFC00) == 0x4400) {
        const unsigned rdn = ((h >> 4) & 8) | lo, rm = (h >> 3) & 0xF;
        switch ((h >> 8) & 3) {
          case 0:  // ADD, no flags
            if (rdn == 15 || rm == 15) return {};
            return with_shift(alu(AluOp::Add, rdn, rdn, false), rm, 0, 0);
          case 1:
            if (rdn == 15 || rm == 15 || rdn == 13 || rm == 13 || (rdn < 8 && rm < 8)) return {};
            return with_shift(alu(AluOp::Cmp, rdn, rdn, true), rm, 0, 0);
          case 2:
            if (rdn == 15 || rm == 15) return {};
            return with_shift(alu(AluOp::Mov, rdn, 0, false), rm, 0, 0);
          default:
            if (lo != 0 || rm == 15) return {};
            return simple((h & 0x80) != 0 ? Kind::Blx : Kind::Bx, 0, rm, 0);
        }
      }
      {  // LDR literal
        Op op = memory(Kind::Load, hi8, 15, 4);
        op.imm = (pc & ~3u) + (h & 0xFF) * 4u;
        return op;
      }
    case 0x5: {
      static constexpr struct {
        Kind kind;
        std::uint8_t size;
        bool sign;
      } kForms[] = {{Kind::Store, 4, false}, {Kind::Store, 2, false}, {Kind::Store, 1, false},
                    {Kind::Load, 1, true},   {Kind::Load, 4, false},  {Kind::Load, 2, false},
                    {Kind::Load, 1, false},  {Kind::Load, 2, true}};
      const auto& f = kForms[(h >> 9) & 7];
      Op op = memory(f.kind, lo, mid, f.size, f.sign);
      op.operand = Operand::ShiftImm;
      op.rm = static_cast<std::uint8_t>((h >> 6) & 7);
      return op;
    }
    case 0x6:
    case 0x7:
    case 0x8: {
      const unsigned size = (h >> 12) == 8 ? 2 : (h & 0x1000) != 0 ? 1 : 4;
      Op op = memory((h & 0x800) != 0 ? Kind::Load : Kind::Store, lo, mid, size);
      op.imm = ((h >> 6) & 31) * size;
      return op;
    }
    case 0x9: {
      Op op = memory((h & 0x800) != 0 ? Kind::Load : Kind::Store, hi8, 13, 4);
      op.imm = (h & 0xFF) * 4u;
      return op;
    }
    case 0xA:
      if ((h & 0x800) == 0) {  // ADR
        Op op = with_imm(alu(AluOp::Mov, hi8, 0, false), (pc & ~3u) + (h & 0xFF) * 4u);
        return op;
      }
      return with_imm(alu(AluOp::Add, hi8, 13, false), (h & 0xFF) * 4u);
    case 0xB:
      if ((h & 0xFF00) == 0xB000)
        return with_imm(alu((h & 0x80) != 0 ? AluOp::Sub : AluOp::Add, 13, 13, false), (h & 0x7F) * 4u);
      if ((h & 0xF500) == 0xB100) {
        Op op = branch(Kind::Cbz, pc + (((h >> 3) & 0x40) | ((h >> 2) & 0x3E)));
        op.rn = static_cast<std::uint8_t>(lo);
        op.alu = (h & 0x800) != 0 ? 1 : 0;
        return op;
      }
      if ((h & 0xFF00) == 0xB200) {
        static constexpr std::uint8_t kExtend[] = {0, 2, 1, 3};  // SXTH, SXTB, UXTH, UXTB
        return simple(Kind::Extend, lo, mid, kExtend[(h >> 6) & 3]);
      }
      if ((h & 0xFE00) == 0xB400 || (h & 0xFE00) == 0xBC00) {
        const bool pop = (h & 0x800) != 0;
        Op op;
        op.kind = pop ? Kind::Pop : Kind::Push;
        op.imm = (h & 0xFF) | ((h & 0x100) != 0 ? (pop ? 0x8000u : 0x4000u) : 0);
        if (op.imm == 0) return {};
        return op;
      }
      if ((h & 0xFF00) == 0xBA00 && ((h >> 6) & 3) != 2) {
        static constexpr std::uint8_t kRev[] = {0, 1, 0, 3};
        return simple(Kind::Rev, lo, mid, kRev[(h >> 6) & 3]);
      }
      if (h == 0xBF00) return simple(Kind::Nop, 0, 0, 0);
      return {};
    case 0xD: {
      const unsigned cond = (h >> 8) & 0xF;
      if (cond >= 14) return {};
      Op op = branch(Kind::Bcc, pc + sign_extend((h & 0xFFu) << 1, 9));
      op.cond = static_cast<std::uint8_t>(cond);
      return op;
    }
    case 0xE:
      if ((h & 0x800) == 0) return branch(Kind::B, pc + sign_extend((h & 0x7FFu) << 1, 12));
      return {};
    default:
      return {};
  }
}

// Data processing with a second operand `b` (imm or shifted register) for the 32-bit forms'
// common opcode field; rd 15 with S turns AND, EOR, ADD and SUB into TST, TEQ, CMN and CMP,
// rn 15 turns ORR and ORN into MOV and MVN.
Op wide_alu(unsigned opcode, unsigned rd, unsigned rn, bool s) {
  const bool test = rd == 15 && s;
  AluOp o{};
  switch (opcode) {
    case 0:
      o = test ? AluOp::Tst : AluOp::And;
      break;
    case 1:
      o = AluOp::Bic;
      break;
    case 2:
      o = rn == 15 ? AluOp::Mov : AluOp::Orr;
      break;
    case 3:
      o = rn == 15 ? AluOp::Mvn : AluOp::Orn;
      break;
    case 4:
      o = test ? AluOp::Teq : AluOp::Eor;
      break;
    case 8:
      o = test ? AluOp::Cmn : AluOp::Add;
      break;
    case 10:
      o = AluOp::Adc;
      break;
    case 11:
      o = AluOp::Sbc;
      break;
    case 13:
      o = test ? AluOp::Cmp : AluOp::Sub;
      break;
    case 14:
      o = AluOp::Rsb;
      break;
    default:
      return {};
  }
  const bool moves = o == AluOp::Mov || o == AluOp::Mvn;
  const bool tests = o == AluOp::Tst || o == AluOp::Teq || o == AluOp::Cmn || o == AluOp::Cmp;
  // SP only as the architecture allows it (ADD, SUB, CMP, CMN and MOV); PC never.
  const bool sp_ok =
      o == AluOp::Add || o == AluOp::Sub || o == AluOp::Cmp || o == AluOp::Cmn || o == AluOp::Mov;
  if ((!tests && rd == 15) || (!moves && rn == 15)) return {};
  if (!sp_ok && ((!tests && rd == 13) || (!moves && rn == 13))) return {};
  return alu(o, tests ? 0 : rd, moves ? 0 : rn, s);
}

Op decode32(std::uint32_t addr, std::uint16_t h, std::uint16_t h2) {
  const unsigned rn = h & 0xF, rd = (h2 >> 8) & 0xF, rm = h2 & 0xF;
  const std::uint32_t pc = addr + 4;
  // STMDB SP!, LDMIA SP! (PUSH.W, POP.W) of two registers or more, without SP.
  if (h == 0xE92D || h == 0xE8BD) {
    const bool pop = h == 0xE8BD;
    const unsigned list = h2;
    if ((list & 0x2000) != 0 || std::popcount(list) < 2) return {};
    if (pop ? (list & 0xC000) == 0xC000 : (list & 0x8000) != 0) return {};
    Op op;
    op.kind = pop ? Kind::Pop : Kind::Push;
    op.imm = list;
    op.length = 4;
    return op;
  }
  Op op;
  if ((h & 0xFE00) == 0xEA00) {  // data processing, shifted register
    op = wide_alu((h >> 5) & 0xF, rd, rn, (h & 0x10) != 0);
    if (op.kind == Kind::None || rm >= 15 || (rm == 13 && op.alu != static_cast<std::uint8_t>(AluOp::Mov)))
      return {};
    const unsigned imm5 = ((h2 >> 10) & 0x1C) | ((h2 >> 6) & 3);
    op = with_imm_shift(op, rm, (h2 >> 4) & 3, imm5);
    if (op.rd == 13 && (op.shift != 0 || op.amount != 0)) return {};
  } else if ((h & 0xFA00) == 0xF000 && (h2 & 0x8000) == 0) {  // modified immediate
    op = wide_alu((h >> 5) & 0xF, rd, rn, (h & 0x10) != 0);
    if (op.kind == Kind::None) return {};
    const auto [value, carry] = expand_imm(((h >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xFF));
    op = with_imm(op, value, carry);
  } else if ((h & 0xFA00) == 0xF200 && (h2 & 0x8000) == 0) {  // plain binary immediate
    const unsigned opc = (h >> 4) & 0x1F;
    const std::uint32_t imm12 = ((h >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xFF);
    const std::uint32_t imm16 = (h & 0xF) << 12 | imm12;
    const unsigned lsb = ((h2 >> 10) & 0x1C) | ((h2 >> 6) & 3), field = h2 & 0x1F;
    if (rd >= 13 && !(rd == 13 && (opc == 0 || opc == 0xA) && rn == 13)) return {};
    switch (opc) {
      case 0x00:
      case 0x0A:
        if (rn == 15) {
          op = with_imm(alu(AluOp::Mov, rd, 0, false), opc == 0 ? (pc & ~3u) + imm12 : (pc & ~3u) - imm12);
        } else {
          op = with_imm(alu(opc == 0 ? AluOp::Add : AluOp::Sub, rd, rn, false), imm12);
        }
        break;
      case 0x04:
        op = with_imm(alu(AluOp::Mov, rd, 0, false), imm16);
        break;
      case 0x0C:
        op.kind = Kind::MovT;
        op.rd = static_cast<std::uint8_t>(rd);
        op.imm = imm16;
        break;
      case 0x14:
      case 0x1C:
        if (rn >= 13 || lsb + field + 1 > 32) return {};
        op.kind = Kind::Bfx;
        op.alu = opc == 0x14 ? 1 : 0;
        op.rd = static_cast<std::uint8_t>(rd);
        op.rn = static_cast<std::uint8_t>(rn);
        op.amount = static_cast<std::uint8_t>(lsb);
        op.imm = field + 1;
        break;
      case 0x16:
        if (rn == 13 || field < lsb) return {};
        op.kind = Kind::Bfi;
        op.rd = static_cast<std::uint8_t>(rd);
        op.rn = static_cast<std::uint8_t>(rn);
        op.amount = static_cast<std::uint8_t>(lsb);
        op.imm = field - lsb + 1;
        break;
      default:
        return {};
    }
  } else if ((h & 0xF800) == 0xF000 && (h2 & 0x8000) != 0) {  // branches
    const std::uint32_t s = (h >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    if ((h2 & 0x5000) == 0x0000) {  // B<cond>.W
      const unsigned cond = (h >> 6) & 0xF;
      if (cond >= 14) return {};
      const std::uint32_t imm = s << 20 | j2 << 19 | j1 << 18 | (h & 0x3Fu) << 12 | (h2 & 0x7FFu) << 1;
      op = branch(Kind::Bcc, pc + sign_extend(imm, 21));
      op.cond = static_cast<std::uint8_t>(cond);
    } else if ((h2 & 0x1000) != 0) {  // B.W, BL
      const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
      const std::uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | (h & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1;
      op = branch((h2 & 0x4000) != 0 ? Kind::Bl : Kind::B, pc + sign_extend(imm, 25));
    } else {
      return {};
    }
  } else if ((h & 0xFE00) == 0xF800) {  // load or store of one register
    const bool load = (h & 0x10) != 0, sign = (h & 0x100) != 0;
    const unsigned size_field = (h >> 5) & 3;
    if (size_field == 3 || (sign && (!load || size_field == 2))) return {};
    const unsigned size = 1u << size_field;
    const unsigned rt = (h2 >> 12) & 0xF;
    if (rt == 13 || rt == 15) return {};  // SP, PC (and the hints) are left to Unicorn
    op = memory(load ? Kind::Load : Kind::Store, rt, rn, size, sign);
    op.length = 4;
    if (rn == 15) {
      if (!load) return {};
      op.imm = (h & 0x80) != 0 ? (pc & ~3u) + (h2 & 0xFFFu) : (pc & ~3u) - (h2 & 0xFFFu);
    } else if ((h & 0x80) != 0) {
      op.imm = h2 & 0xFFFu;
    } else if ((h2 & 0x800) != 0) {
      op.index = (h2 & 0x400) != 0;
      op.add = (h2 & 0x200) != 0;
      op.wb = (h2 & 0x100) != 0;
      op.imm = h2 & 0xFFu;
      if (op.index && op.add && !op.wb) return {};  // the unprivileged forms
      if (!op.index && !op.wb) return {};
      if (op.wb && rn == rt) return {};
    } else if ((h2 & 0xFC0) == 0) {
      if (rm >= 13) return {};
      op.operand = Operand::ShiftImm;
      op.rm = static_cast<std::uint8_t>(rm);
      op.amount = static_cast<std::uint8_t>((h2 >> 4) & 3);
    } else {
      return {};
    }
    return op;
  } else if ((h & 0xFF80) == 0xFA00 && (h2 & 0xF0F0) == 0xF000) {  // shifts by a register
    if (rd >= 13 || rn >= 13 || rm >= 13) return {};
    op = with_shift(alu(AluOp::Mov, rd, 0, (h & 0x10) != 0), rn, (h >> 5) & 3, 0);
    op.operand = Operand::ShiftReg;
    op.rs = static_cast<std::uint8_t>(rm);
  } else if ((h & 0xFF8F) == 0xFA0F && (h2 & 0xF0C0) == 0xF080 && (h & 0x60) != 0x20) {  // extends
    if (rd >= 13 || rm >= 13) return {};
    static constexpr std::uint8_t kExt[] = {0, 1, 0, 0, 2, 3};  // by h[6:4]: SXTH, UXTH, -, -, SXTB, UXTB
    const unsigned which = (h >> 4) & 7;
    if (which != 0 && which != 1 && which != 4 && which != 5) return {};
    op = simple(Kind::Extend, rd, rm, kExt[which]);
    op.amount = static_cast<std::uint8_t>(((h2 >> 4) & 3) * 8);
  } else if ((h & 0xFFD0) == 0xFA90 && (h2 & 0xF0C0) == 0xF080) {  // REV, REV16, RBIT, REVSH, CLZ
    const unsigned which = ((h >> 3) & 4) | ((h2 >> 4) & 3);       // h[5]: CLZ's group
    if (rd >= 13 || rm >= 13 || rn != rm) return {};
    static constexpr std::int8_t kMisc[] = {0, 1, 2, 3, 4, -1, -1, -1};
    if (kMisc[which] < 0) return {};
    op = simple(Kind::Rev, rd, rm, static_cast<unsigned>(kMisc[which]));
  } else if ((h & 0xFFF0) == 0xFB00 && (h2 & 0xE0) == 0) {  // MUL, MLA, MLS
    const unsigned ra = (h2 >> 12) & 0xF;
    if (rd >= 13 || rn >= 13 || rm >= 13 || ra == 13) return {};
    const bool mls = (h2 & 0x10) != 0;
    if (mls && ra == 15) return {};
    op = simple(ra == 15 ? Kind::Mul : mls ? Kind::Mls : Kind::Mla, rd, rm, 0);
    op.rn = static_cast<std::uint8_t>(rn);
    op.rs = static_cast<std::uint8_t>(ra);
  } else if ((h & 0xFF90) == 0xFB80 && (h2 & 0xF0) == 0) {  // SMULL, UMULL, SMLAL, UMLAL
    const unsigned lo_reg = (h2 >> 12) & 0xF, hi_reg = rd;
    if (lo_reg >= 13 || hi_reg >= 13 || rn >= 13 || rm >= 13 || lo_reg == hi_reg) return {};
    op = simple(Kind::MulLong, lo_reg, rm, ((h >> 5) & 1) | ((h >> 5) & 2));
    op.rn = static_cast<std::uint8_t>(rn);
    op.rs = static_cast<std::uint8_t>(hi_reg);
  } else if ((h & 0xFFD0) == 0xFB90 && (h2 & 0xF0F0) == 0xF0F0) {  // SDIV, UDIV
    if (rd >= 13 || rn >= 13 || rm >= 13) return {};
    op = simple(Kind::Div, rd, rm, (h >> 5) & 1);
    op.rn = static_cast<std::uint8_t>(rn);
  } else {
    return {};
  }
  op.length = 4;
  return op;
}

}  // namespace

Op decode(std::uint32_t addr, std::uint16_t h, std::uint16_t h2) {
  if ((h >> 11) >= 0x1D) return decode32(addr, h, h2);
  return decode16(addr, h);
}

}  // namespace sim::emulator::thumb

// ---------------------------------------------------------------------------------------------
// The core's side: hot loops run without Unicorn.
//
// Unicorn costs most per block where the firmware spends its time drawing: every store to RAM
// takes its self-modifying-code check, every peripheral access a binary search of the memory
// map, every return an indirect lookup. A loop whose blocks are all in the subset above runs
// here instead: Unicorn stops before the loop's head, the registers move into the file once,
// and each block gets exactly the bookkeeping Unicorn's block hook gives it (on_block: time,
// the stack's guard, events and exceptions, the idle checks), its loads and stores reaching
// flash and RAM directly and the peripherals through the same calls as Unicorn's MMIO
// callbacks. Exception entries and returns stay in the interpreter when the handler's blocks
// are in the subset too. The core goes back to Unicorn at a block outside the subset or not
// decoded yet, or between instructions at one refused (the rest of its block then runs in
// Unicorn, whose block hook skips it once); the run loop takes over when the bookkeeping
// stopped the core, as after Unicorn's own stop.

namespace sim::emulator {

using namespace detail;

namespace {

constexpr std::array<int, 20> kFileIds = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,        UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,        UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr std::array<int, 17> kBackIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,   UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
constexpr std::uint32_t kThumbBit = 1u << 24, kItBits = 0x0600'FC00;
// A stretch shorter than this many blocks does not pay for the two hand-overs: its head waits.
constexpr unsigned kShortStretch = 16;

bool in_peripherals(std::uint32_t addr) {
  for (const vboard::Window& w : vboard::kPeripheralWindows)
    if (w.holds(addr)) return true;
  return false;
}

}  // namespace

// Loads and stores as Unicorn's memory map answers them: flash (read only) and the SRAMs as
// host memory, the peripheral windows through the board's bus with their side effects (aligned,
// as Unicorn's MMIO callbacks get them). Anything else is Unicorn's to run (the boot ROM, a
// store to flash, an address where nothing answers: its fault), and so is an access a
// watchpoint matches (Unicorn's hook on the range halts the core).
struct InterpreterBus {
  CortexM3& cpu;
  [[nodiscard]] bool watched(std::uint32_t a, std::uint32_t size, bool store) const {
    return !cpu.data_watches_.empty() && cpu.watch_matching(a, size, store) != nullptr;
  }
  // One host load of the access's own width (a copy of a variable length would go byte by byte,
  // and the value read back stall behind it).
  static std::uint32_t read(const std::uint8_t* p, unsigned size) {
    if (size == 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, p, 4);
      return v;
    }
    if (size == 2) {
      std::uint16_t v = 0;
      std::memcpy(&v, p, 2);
      return v;
    }
    return *p;
  }
  static void write(std::uint8_t* p, unsigned size, std::uint32_t v) {
    if (size == 4) {
      std::memcpy(p, &v, 4);
    } else if (size == 2) {
      const auto h = static_cast<std::uint16_t>(v);
      std::memcpy(p, &h, 2);
    } else {
      *p = static_cast<std::uint8_t>(v);
    }
  }
  bool load(std::uint32_t a, unsigned size, std::uint32_t& v) {
    if (watched(a, size, false)) return false;
    if (a <= ElfImage::kFlashSize - size) {
      v = read(&cpu.flash_[a], size);
      return true;
    }
    if (const std::uint8_t* p = cpu.stack_memory(a, size)) {
      v = read(p, size);
      return true;
    }
    if ((a & (size - 1)) != 0 || !in_peripherals(a)) return false;
    v = cpu.peripheral_read(a, size);
    return true;
  }
  bool store(std::uint32_t a, unsigned size, std::uint32_t v) {
    if (watched(a, size, true)) return false;
    if (std::uint8_t* p = cpu.stack_memory(a, size)) {
      write(p, size, v);
      return true;
    }
    if ((a & (size - 1)) != 0 || !in_peripherals(a)) return false;
    cpu.peripheral_write(a, size, v);
    return true;
  }
  std::uint8_t* stack(std::uint32_t a, std::uint32_t bytes, bool store) {
    return watched(a, bytes, store) ? nullptr : cpu.stack_memory(a, bytes);
  }
};

// No single step and none of CCR's traps, whose hooks see every instruction or every divide
// (the interpreter would pass them by), and the core on the main stack.
bool CortexM3::interpreter_may_run() const {
  return !stepping_ && traps_ == 0 && (reg(UC_ARM_REG_CONTROL) & 2) == 0;
}

// A block holding a breakpoint is Unicorn's, whose code hook halts there. Code that halts before
// its accesses to a watched range needs no such care: the interpreter refuses each access a
// watchpoint matches, and Unicorn, running on from that instruction, halts before it.
bool CortexM3::free_of_debug_points(std::uint32_t addr, std::uint32_t size) const {
  return breakpoints_.empty() || !breakpoint_in(addr, size);
}

const thumb::Op* CortexM3::block_ops(std::uint32_t addr, Block& b) {
  if (b.ops == 0) {
    const std::size_t first = ops_.size();
    b.ops = 1;
    for (std::uint32_t a = addr; a < addr + b.size;) {
      const std::uint16_t h = code16(a);
      const bool wide = thumb::is_wide(h);
      const thumb::Op op = thumb::decode(a, h, wide ? code16(a + 2) : 0);
      if (op.kind == thumb::Kind::None) {
        ops_.resize(first);
        return nullptr;
      }
      ops_.push_back(op);
      a += op.length;
    }
    if (ops_.size() - first != b.shape.instructions) {  // never: the block's own count
      ops_.resize(first);
      return nullptr;
    }
    b.ops = static_cast<std::uint32_t>(2 + first);
  }
  return b.ops == 1 ? nullptr : &ops_[b.ops - 2];
}

bool CortexM3::hands_over(std::uint32_t addr, std::uint32_t size) {
  if (addr + size > ElfImage::kFlashSize) return false;
  Block& b = blocks_[addr / 2];
  if (b.size != size || size == 0 || b.ops == 1) return false;
  if (b.run_backoff > 0) {
    --b.run_backoff;
    return false;
  }
  return block_ops(addr, b) != nullptr && free_of_debug_points(addr, size) && interpreter_may_run();
}

bool CortexM3::interpret(std::uint32_t at) {
  std::array<std::uint32_t, 20> in{};
  read_regs(kFileIds, in);
  std::copy(in.begin(), in.begin() + 15, file_.begin());
  file_[kFileXpsr] = in[15];
  std::copy(in.begin() + 16, in.end(), masks_.begin());
  file_[15] = at;
  file_live_ = true;
  InterpreterBus bus{*this};
  unsigned blocks = 0;
  bool unicorn_goes_on = true;
  for (;;) {
    const std::uint32_t addr = file_[15];
    if ((file_[kFileXpsr] & (kItBits | kThumbBit)) != kThumbBit || addr + 2 > ElfImage::kFlashSize) break;
    Block& b = blocks_[addr / 2];
    if (b.size == 0 || addr + b.size > ElfImage::kFlashSize) break;
    const thumb::Op* ops = b.ops >= 2 ? &ops_[b.ops - 2] : block_ops(addr, b);
    // (A probe may set a breakpoint through the FPB while the core runs.)
    if (ops == nullptr || !free_of_debug_points(addr, b.size)) break;
    core_stopped_ = false;
    on_block(addr, b.size);
    if (core_stopped_) {
      unicorn_goes_on = false;
      break;
    }
    if (file_[15] != addr) continue;  // an exception entered: its handler's block is next
    ++blocks;
    std::uint32_t pc = addr;
    thumb::Outcome out;
    const thumb::Op* const end = ops + b.shape.instructions;
    const thumb::Op* op = ops;
    for (; op != end; ++op) {
      file_[15] = pc;
      out = thumb::execute(*op, file_, bus);
      if (out.flow != thumb::Flow::Next) break;
      pc += op->length;
    }
    if (op == end) {
      file_[15] = pc;
    } else if (out.flow == thumb::Flow::Return) {
      return_from_exception(out.target | 1);
    } else if (out.flow == thumb::Flow::Refuse) {
      file_[15] = pc;
      resume_inside_ = pc;
      break;
    }
  }
  file_live_ = false;
  std::array<std::uint32_t, 17> back{};
  std::copy(file_.begin(), file_.begin() + 15, back.begin());
  back[15] = file_[kFileXpsr];
  back[16] = file_[15] | 1;
  write_regs(kBackIds, back);
  interpreted_ += blocks;
  Block& head = blocks_[at / 2];
  if (blocks < kShortStretch) {
    head.run_failures = static_cast<std::uint16_t>(std::min(head.run_failures + 1, 10));
    head.run_backoff = static_cast<std::uint16_t>(1u << head.run_failures);
  } else {
    head.run_failures = 0;
  }
  return unicorn_goes_on;
}

}  // namespace sim::emulator
