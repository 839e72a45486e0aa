#include "thumb.hpp"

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
    } else if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 14 && i + 1 == code.size() && flags) {
      // B<cond> back to the block's first halfword: its target is its address + 4 + offset.
      const std::int32_t off = 2 * static_cast<std::int32_t>(static_cast<std::int8_t>(h & 0xFF));
      closes = static_cast<std::int32_t>(2 * i) + 4 + off == 0;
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

}  // namespace

BlockShape classify(std::span<const std::uint16_t> code) {
  BlockShape b;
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
    i += wide ? 2 : 1;
    ++n;
  }
  b.instructions = static_cast<std::uint16_t>(n);
  classify_poll(b, code);
  if (spin >= 0 && spin_shape && closes) b.spin_reg = static_cast<std::int8_t>(spin);
  return b;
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
