#include "thumb.hpp"

#include <algorithm>

namespace sim::emulator::thumb {

namespace {

// Recognises the poll loop: 16-bit loads (LDR, LDRB, LDRH immediate; one of them), shifts,
// TST, CMP, ANDS, and a conditional branch back to the start as the last instruction; every
// register the block writes is written before the block reads it.
void classify_poll(BlockShape& b, std::span<const std::uint16_t> code) {
  unsigned written = 0, live_in = 0;
  bool flags = false, closes = false;
  int base = -1, offset = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const std::uint16_t h = code[i];
    unsigned read_set = 0, write_set = 0;
    const unsigned lo = h & 7, mid = (h >> 3) & 7;
    if ((h & 0xF800) == 0x6800 || (h & 0xF800) == 0x7800 || (h & 0xF800) == 0x8800) {
      if (base >= 0) return;
      const unsigned scale = (h & 0xF800) == 0x6800 ? 4 : (h & 0xF800) == 0x8800 ? 2 : 1;
      base = static_cast<int>(mid);
      offset = static_cast<int>(((h >> 6) & 31) * scale);
      read_set = 1u << mid;
      write_set = 1u << lo;
    } else if ((h & 0xE000) == 0 && ((h >> 11) & 3) != 3) {  // LSLS, LSRS, ASRS immediate
      read_set = 1u << mid;
      write_set = 1u << lo;
      flags = true;
    } else if ((h & 0xFFC0) == 0x4200 || (h & 0xFFC0) == 0x4280) {  // TST, CMP register
      read_set = (1u << lo) | (1u << mid);
      flags = true;
    } else if ((h & 0xF800) == 0x2800) {  // CMP immediate
      read_set = 1u << ((h >> 8) & 7);
      flags = true;
    } else if ((h & 0xFFC0) == 0x4000) {  // ANDS
      read_set = (1u << lo) | (1u << mid);
      write_set = 1u << lo;
      flags = true;
    } else if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 14 && i + 1 == code.size() && flags) {
      // B<cond> back to the block's first halfword: its target is its address + 4 + offset.
      const std::int32_t off = 2 * static_cast<std::int32_t>(static_cast<std::int8_t>(h & 0xFF));
      closes = static_cast<std::int32_t>(2 * i) + 4 + off == 0;
    } else {
      return;
    }
    live_in |= read_set & ~written;
    written |= write_set;
  }
  if (closes && base >= 0 && (live_in & written) == 0) {
    b.poll_base = static_cast<std::int8_t>(base);
    b.poll_offset = static_cast<std::uint8_t>(offset);
  }
}

}  // namespace

std::optional<std::int32_t> sp_change(std::uint16_t h, std::uint16_t h2) {
  const auto count = [](unsigned bits) { return static_cast<std::int32_t>(__builtin_popcount(bits)); };
  if (!is_wide(h)) {
    if ((h & 0xFE00) == 0xB400) return -4 * (count(h & 0xFFu) + ((h >> 8) & 1));  // PUSH
    if ((h & 0xFE00) == 0xBC00) return 4 * (count(h & 0xFFu) + ((h >> 8) & 1));   // POP
    if ((h & 0xFF80) == 0xB080) return -4 * static_cast<std::int32_t>(h & 0x7F);  // SUB SP, #imm
    if ((h & 0xFF80) == 0xB000) return 4 * static_cast<std::int32_t>(h & 0x7F);   // ADD SP, #imm
    // ADD or MOV of a high register into SP
    if ((h & 0xFC00) == 0x4400 && ((h >> 8) & 1) == 0 && ((h & 7) | ((h >> 4) & 8)) == 13)
      return std::nullopt;
    return 0;
  }
  const unsigned rn = h & 15, rt = h2 >> 12, rd = (h2 >> 8) & 15;
  if (h == 0xE92D) return -4 * count(h2);                 // STMDB SP!
  if (h == 0xE8BD) return 4 * count(h2);                  // LDMIA SP!
  if ((h & 0xFFEF) == 0xF84D && (h2 & 0x0900) == 0x0900)  // STR, LDR SP pre/post
    return ((h2 & 0x0200) != 0 ? 1 : -1) * static_cast<std::int32_t>(h2 & 0xFF);
  if ((h == 0xF2AD || h == 0xF20D) && rd == 13) {  // SUBW, ADDW SP, SP, #imm12 (i = 0)
    const auto imm = static_cast<std::int32_t>(((h2 >> 4) & 0x700) | (h2 & 0xFF));
    return h == 0xF2AD ? -imm : imm;
  }
  const bool data = (h & 0xF000) == 0xF000 ? (h2 & 0x8000) == 0 && (h & 0x0800) == 0
                                           : (h & 0xFE00) == 0xEA00;  // 0xEA00 to 0xEBFF: shifted register
  if (data && rd == 13) return std::nullopt;
  if ((h & 0xFF00) == 0xFA00 || (h & 0xFF00) == 0xFB00)
    return rd == 13 ? std::nullopt : std::optional<std::int32_t>(0);
  if ((h & 0xFE00) == 0xF800 && (h & 0x10) != 0 && rt == 13) return std::nullopt;  // LDR into SP
  if ((h & 0xFE40) == 0xE800 && (h & 0x20) != 0 && rn == 13) return std::nullopt;  // LDM, STM SP! others
  if ((h & 0xFE40) == 0xE840 && (h & 0x20) != 0 && rn == 13) return std::nullopt;  // LDRD, STRD SP!
  return 0;
}

BlockShape classify(std::span<const std::uint16_t> code) {
  // SP at the block's start, as the stack analysis below places it.
  constexpr std::uint32_t kEntrySp = 0x8000'0000;
  BlockShape b;
  std::int32_t sp = 0;  // SP's offset from its value at the block's start
  unsigned n = 0;
  int spin = -1;
  bool spin_shape = true, closes = false;
  for (std::size_t i = 0; i < code.size();) {
    const std::uint16_t h = code[i];
    const bool wide = is_wide(h);
    // Instructions that change masks, modes or wait: a loop holding one is never idle. Stores
    // are watched by the RAM hook instead.
    bool state = false;
    if (!wide) {
      state = (h & 0xFFE8) == 0xB660                           // CPS
              || (h >> 8) == 0xDF || (h >> 8) == 0xBE          // SVC, BKPT
              || ((h & 0xFF0F) == 0xBF00 && (h & 0xF0) != 0);  // YIELD, WFE, WFI, SEV
      const std::int32_t offset = 2 * static_cast<std::int32_t>(static_cast<std::int8_t>(h & 0xFF));
      const bool bne_self = (h & 0xFF00) == 0xD100 && static_cast<std::int32_t>(2 * i) + 4 + offset == 0 &&
                            i + 1 == code.size();
      if (i == 0 && (h & 0xF8FF) == 0x3801)  // SUBS rN, #1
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
    b.pushes = b.pushes || is_push(h);
    // The store, found twice with SP 4 KiB apart: through SP when its address moves with it.
    const std::uint16_t h2 = wide && i + 1 < code.size() ? code[i + 1] : 0;
    std::array<std::uint32_t, 16> r{};
    r[13] = kEntrySp + static_cast<std::uint32_t>(sp);
    r[15] = 2 * static_cast<std::uint32_t>(i);
    const Access x = access(h, h2, r);
    if (x.store && x.length != 0) {
      ++b.stores;
      r[13] += 0x1000;
      if (access(h, h2, r).address - x.address == 0x1000) {
        const auto top = static_cast<std::int32_t>(x.address + x.length - kEntrySp);
        b.stack_reach = static_cast<std::int16_t>(std::max<std::int32_t>(b.stack_reach, top));
      } else {
        b.stores_elsewhere = true;
      }
    }
    if (const auto moved = sp_change(h, h2)) {
      sp += *moved;
      b.stack_dip = static_cast<std::uint16_t>(std::max<std::int32_t>(b.stack_dip, -sp));
    } else {
      b.moves_sp_otherwise = true;
    }
    i += wide ? 2 : 1;
    ++n;
  }
  b.instructions = static_cast<std::uint16_t>(n);
  classify_poll(b, code);
  if (spin >= 0 && spin_shape && closes) b.spin_reg = static_cast<std::int8_t>(spin);
  return b;
}

std::uint16_t reads(std::uint16_t h, std::uint16_t h2) {
  const auto r = [](unsigned n) { return static_cast<std::uint16_t>(1u << (n & 15)); };
  constexpr std::uint16_t kSp = 1u << 13, kLr = 1u << 14, kPc = 1u << 15;
  constexpr std::uint16_t kAll = 0xFFFF;
  std::uint16_t u = 0;
  if (!is_wide(h)) {
    const unsigned lo = h & 7, mid = (h >> 3) & 7, hi = (h >> 6) & 7, top = (h >> 8) & 7;
    const bool store = (h & 0x0800) == 0;
    // NOLINTNEXTLINE(bugprone-branch-clone): one branch per encoding, as the decode table reads
    if (h < 0x1800) {  // LSL, LSR, ASR immediate
      u = r(mid);
    } else if (h < 0x2000) {  // ADD, SUB register or 3-bit immediate
      u = static_cast<std::uint16_t>(r(mid) | ((h & 0x0400) == 0 ? r(hi) : 0));
    } else if (h < 0x4000) {  // MOV, CMP, ADD, SUB 8-bit immediate
      u = (h & 0x1800) == 0 ? 0 : r(top);
    } else if (h < 0x4400) {  // data processing
      u = static_cast<std::uint16_t>(r(lo) | r(mid));
    } else if (h < 0x4800) {  // ADD, CMP, MOV high registers, BX, BLX
      const unsigned rm = (h >> 3) & 15, rdn = (h & 7) | ((h >> 4) & 8);
      const unsigned op = (h >> 8) & 3;
      u = static_cast<std::uint16_t>(r(rm) | (op <= 1 ? r(rdn) : 0));
    } else if (h < 0x5000) {  // LDR literal
      u = kPc;
    } else if (h < 0x6000) {  // loads and stores, register offset
      u = static_cast<std::uint16_t>(r(mid) | r(hi) | (((h >> 9) & 7) < 3 ? r(lo) : 0));
    } else if (h < 0x9000) {  // loads and stores, immediate offset
      u = static_cast<std::uint16_t>(r(mid) | (store ? r(lo) : 0));
    } else if (h < 0xA000) {  // SP-relative
      u = static_cast<std::uint16_t>(kSp | (store ? r(top) : 0));
    } else if (h < 0xB000) {  // ADR, ADD rd, SP, #imm
      u = (h & 0x0800) == 0 ? kPc : kSp;
      // NOLINTNEXTLINE(bugprone-branch-clone): one branch per encoding, as the decode table reads
    } else if ((h & 0xFF00) == 0xB000) {  // ADD, SUB SP, #imm
      u = kSp;
    } else if ((h & 0xF500) == 0xB100) {  // CBZ, CBNZ
      u = r(lo);
    } else if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00) {  // extend, reverse
      u = r(mid);
    } else if ((h & 0xFE00) == 0xB400) {  // PUSH
      u = static_cast<std::uint16_t>(kSp | (h & 0xFF) | ((h & 0x100) != 0 ? kLr : 0));
    } else if ((h & 0xFE00) == 0xBC00) {  // POP
      u = kSp;
      // NOLINTNEXTLINE(bugprone-branch-clone): one branch per encoding, as the decode table reads
    } else if (h == 0xBF00) {                // NOP
    } else if (h >= 0xC000 && h < 0xD000) {  // STMIA, LDMIA
      u = static_cast<std::uint16_t>(r(top) | (store ? (h & 0xFF) : 0));
    } else if (h >= 0xD000 && h < 0xDE00) {  // B<cond>
    } else if (h >= 0xE000 && h < 0xE800) {  // B
    } else {
      return kAll;
    }
    return u;
  }
  const unsigned rn = h & 15, rt = h2 >> 12, rm = h2 & 15;
  const bool store = (h & 0x10) == 0;
  if ((h & 0xF800) == 0xF000 && (h2 & 0x8000) != 0) {              // branches and control
    if ((h2 & 0x1000) != 0) return u;                              // BL, B.W
    if ((h2 & 0x4000) != 0 || ((h >> 6) & 14) == 14) return kAll;  // MSR, MRS, hints, barriers
    return u;                                                      // B<cond>.W
  }
  if ((h & 0xFA00) == 0xF000) {  // data processing, modified immediate
    u = rn == 15 ? 0 : r(rn);
  } else if ((h & 0xFA00) == 0xF200) {  // plain immediate: ADDW, SUBW, MOVW, MOVT, bit fields
    const bool movw = (h & 0xFBF0) == 0xF240;
    u = movw ? 0 : static_cast<std::uint16_t>((rn == 15 ? 0 : r(rn)) | r(h2 >> 8));
  } else if ((h & 0xFE00) == 0xF800) {  // single loads and stores
    u = static_cast<std::uint16_t>(r(rn) | (store ? r(rt) : 0) |
                                   ((h & 0x80) == 0 && (h2 & 0x0800) == 0 ? r(rm) : 0));
  } else if ((h & 0xFE40) == 0xE800) {  // LDM, STM
    u = static_cast<std::uint16_t>(r(rn) | (store ? h2 : 0));
  } else if ((h & 0xFFE0) == 0xE8C0) {  // TBB, TBH, exclusive bytes and halfwords
    u = static_cast<std::uint16_t>(r(rn) | r(rm) | r(rt));
  } else if ((h & 0xFE40) == 0xE840) {  // LDRD, STRD, exclusives
    u = static_cast<std::uint16_t>(r(rn) | (store ? r(rt) | r(h2 >> 8) | r(rm) : 0));
  } else if ((h & 0xFE00) == 0xEA00) {  // data processing, shifted register
    u = static_cast<std::uint16_t>((rn == 15 ? 0 : r(rn)) | r(rm));
  } else if ((h & 0xFF00) == 0xFA00) {  // register shifts, extends
    u = static_cast<std::uint16_t>(r(rn) | r(rm));
  } else if ((h & 0xFF80) == 0xFB80) {  // long multiplies (the accumulating ones read RdLo, RdHi), divide
    u = static_cast<std::uint16_t>(r(rn) | r(rm) | r(rt) | r(h2 >> 8));
  } else if ((h & 0xFF80) == 0xFB00) {  // multiply and accumulate
    u = static_cast<std::uint16_t>(r(rn) | r(rm) | (rt == 15 ? 0 : r(rt)));
  } else {
    return kAll;
  }
  return u;
}

Access access(std::uint16_t h, std::uint16_t h2, const std::array<std::uint32_t, 16>& regs) {
  std::array<std::uint32_t, 16> r = regs;
  r[15] = (regs[15] + 4) & ~3u;  // PC as a load reads it: word-aligned, 4 ahead
  Access x;
  const auto count = [](unsigned bits) { return static_cast<std::uint32_t>(__builtin_popcount(bits)); };
  if (!is_wide(h)) {
    const unsigned mid = (h >> 3) & 7, rm = (h >> 6) & 7, imm5 = (h >> 6) & 31;
    if ((h & 0xE000) == 0x6000) {  // STR, LDR, STRB, LDRB immediate
      x.length = (h & 0x1000) != 0 ? 1 : 4;
      x.address = r[mid] + imm5 * x.length;
      x.store = (h & 0x0800) == 0;
    } else if ((h & 0xF000) == 0x8000) {  // STRH, LDRH immediate
      x.length = 2;
      x.address = r[mid] + imm5 * 2;
      x.store = (h & 0x0800) == 0;
    } else if ((h & 0xF000) == 0x9000) {  // SP-relative
      x.length = 4;
      x.address = r[13] + (h & 0xFFu) * 4;
      x.store = (h & 0x0800) == 0;
    } else if ((h & 0xF800) == 0x4800) {  // literal
      x.length = 4;
      x.address = r[15] + (h & 0xFFu) * 4;
    } else if ((h & 0xF000) == 0x5000) {  // register offset
      static constexpr std::array<std::uint32_t, 8> kLen = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (h >> 9) & 7;
      x.length = kLen[op];
      x.address = r[mid] + r[rm];
      x.store = op < 3;
    } else if ((h & 0xF600) == 0xB400) {  // PUSH, POP
      const std::uint32_t n = count(h & 0xFFu) + ((h >> 8) & 1u);
      x.store = (h & 0x0800) == 0;
      x.length = 4 * n;
      x.address = x.store ? r[13] - x.length : r[13];
    } else if ((h & 0xF000) == 0xC000) {  // STMIA, LDMIA
      x.length = 4 * count(h & 0xFFu);
      x.address = r[(h >> 8) & 7];
      x.store = (h & 0x0800) == 0;
    }
    return x;
  }
  const std::uint32_t rn = r[h & 0xF];
  if ((h & 0xFE40) == 0xE800) {  // LDM, STM
    x.length = 4 * count(h2);
    x.address = ((h >> 7) & 3) == 2 ? rn - x.length : rn;
    x.store = (h & 0x10) == 0;
  } else if ((h & 0xFE40) == 0xE840) {  // LDRD, STRD, exclusives
    const std::uint32_t off = (h2 & 0xFFu) * 4;
    const bool pre = (h & 0x100) != 0, up = (h & 0x80) != 0, wb = (h & 0x20) != 0;
    x.length = !pre && !wb ? 4 : 8;
    // cppcheck-suppress knownConditionTrueFalse ; a false alarm: with write-back, pre may be 0
    x.address = !pre && !wb ? rn + off : pre ? (up ? rn + off : rn - off) : rn;
    x.store = (h & 0x10) == 0;
  } else if ((h & 0xFE00) == 0xF800 && ((h >> 5) & 3) != 3) {  // single loads and stores
    x.length = 1u << ((h >> 5) & 3);
    x.store = (h & 0x10) == 0;
    const std::uint32_t imm12 = h2 & 0xFFFu, imm8 = h2 & 0xFFu;
    if ((h & 0xF) == 15)
      x.address = (h & 0x80) != 0 ? r[15] + imm12 : r[15] - imm12;
    else if ((h & 0x80) != 0)
      x.address = rn + imm12;
    else if ((h2 & 0x0800) != 0)
      x.address = (h2 & 0x0400) == 0 ? rn : (h2 & 0x0200) != 0 ? rn + imm8 : rn - imm8;
    else
      x.address = rn + (r[h2 & 0xF] << ((h2 >> 4) & 3));
  }
  return x;
}

}  // namespace sim::emulator::thumb
