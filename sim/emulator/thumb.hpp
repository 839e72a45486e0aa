// The Thumb-2 decoding the emulator does for itself, as pure functions of instruction
// halfwords: the shape of a block of straight-line code (what the fast-forward needs to know of
// it) and the memory access of one load or store (what a fault report names).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sim::emulator::thumb {

// The first halfword of a 32-bit instruction.
[[nodiscard]] constexpr bool is_wide(std::uint16_t h) {
  return (h >> 11) >= 0x1D;
}

// PUSH, STMDB SP! or STR [SP, #-n]!, from the instruction's first halfword.
[[nodiscard]] constexpr bool is_push(std::uint16_t h) {
  return (!is_wide(h) && (h & 0xFE00) == 0xB400) || h == 0xE92D || h == 0xF84D;
}

struct BlockShape {
  std::uint16_t instructions = 0;
  bool touches_state = false;  // changes masks or modes, or waits: never idle
  bool pushes = false;         // holds a PUSH, STMDB SP! or STR [SP, #-n]!
  std::uint8_t stores = 0;     // store instructions, pushes among them
  // The stack as the block's instructions move SP (pushes, pops, SP plus or minus an
  // immediate), in bytes from SP at the block's start: the deepest SP reached, and the end of
  // the highest byte stored through SP. `stores_elsewhere`: a store through another register;
  // `moves_sp_otherwise`: SP written in a way not followed here.
  std::uint16_t stack_dip = 0;
  std::int16_t stack_reach = -0x8000;  // no store through SP
  bool stores_elsewhere = false;
  bool moves_sp_otherwise = false;
  std::int8_t spin_reg = -1;  // a `subs rN, #1; nop...; bne self` loop on rN
  // A poll loop on itself of one load from [poll_base + poll_offset] and flag tests, whose
  // written registers are all written before they are read: each pass leaves it as it was.
  std::int8_t poll_base = -1;
  std::uint8_t poll_offset = 0;
  friend bool operator==(const BlockShape&, const BlockShape&) = default;
};

// How an instruction moves SP, in bytes (0 for most); nullopt when it writes SP in another way.
[[nodiscard]] std::optional<std::int32_t> sp_change(std::uint16_t h, std::uint16_t h2);

// `code`: the block's halfwords, from its first instruction to the end of its last.
[[nodiscard]] BlockShape classify(std::span<const std::uint16_t> code);

// The registers an instruction reads (bit n: rN). Conservative: an instruction not decoded here
// reads every register.
[[nodiscard]] std::uint16_t reads(std::uint16_t h, std::uint16_t h2);

struct Access {
  std::uint32_t address = 0;  // the first byte
  std::uint32_t length = 0;   // bytes; 0: the instruction accesses no memory
  bool store = false;
  friend bool operator==(const Access&, const Access&) = default;
};

// The access of the instruction `h` (`h2`: its second halfword when wide) with the registers
// `r` as they are before it; r[15] is the instruction's address.
[[nodiscard]] Access access(std::uint16_t h, std::uint16_t h2, const std::array<std::uint32_t, 16>& r);

}  // namespace sim::emulator::thumb
