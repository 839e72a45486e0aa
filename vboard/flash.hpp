// The LPC1768's 512 KiB of on-chip flash: 16 sectors of 4 KiB, then 14 of 32 KiB. Erasing sets
// a sector's bytes to 0xFF; programming, from RAM in whole 256-byte pages, can only clear bits
// (the model ANDs, as a cell that was not erased keeps its zeros). With a flash file the whole
// array replaces it after each erase or program operation, written atomically like an EEPROM
// image: the file always holds one whole flash, old or new.
//
// What the boot ROM reads at reset also lives here: the vector checksum (the first eight words
// sum to zero for valid user code) and the code read protection word at 0x2FC.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bus.hpp"
#include "time.hpp"

namespace vboard {

inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr unsigned kFlashSectors = 30;
inline constexpr std::uint32_t kFlashPage = 256;  // the smallest unit of programming

struct FlashSector {
  std::uint32_t base;
  std::uint32_t size;
};

[[nodiscard]] constexpr FlashSector flash_sector(unsigned n) {
  if (n < 16) return {n * 0x1000u, 0x1000u};
  return {0x1'0000u + (n - 16) * 0x8000u, 0x8000u};
}

// The sector holding `addr`, if it is in flash.
[[nodiscard]] constexpr std::optional<unsigned> flash_sector_of(std::uint32_t addr) {
  if (addr >= kFlashSize) return std::nullopt;
  if (addr < 0x1'0000u) return addr / 0x1000u;
  return 16 + (addr - 0x1'0000u) / 0x8000u;
}

// Erase and program times (the chip's data sheet): one erase of consecutive sectors 100 ms,
// programming 1 ms per 256 bytes.
inline constexpr Time kFlashEraseTime = 100 * kCyclesPerMs;
inline constexpr Time kFlashPageProgramTime = 1 * kCyclesPerMs;

class Flash {
 public:
  explicit Flash(Problems& problems);

  // Keeps the flash in the file at `path` from now on: an existing file must hold exactly 512
  // KiB and replaces the array; a missing file is an erased flash and is created at once.
  // Returns why `path` cannot serve, or "" (the file then left exactly as it was on a refusal).
  [[nodiscard]] std::string use_file(const std::string& path);
  [[nodiscard]] const std::string& file() const { return file_; }

  // What a programmer does with an image: the whole flash erased, then `image` from address 0.
  void load(std::span<const std::uint8_t> image);

  // Erases sectors first..last (inclusive, valid numbers).
  void erase(unsigned first, unsigned last);
  // Programs `bytes` at `addr` (within flash): each byte ANDed into the cell.
  void program(std::uint32_t addr, std::span<const std::uint8_t> bytes);
  // The offset of the first word of sectors first..last that is not erased, if any.
  [[nodiscard]] std::optional<std::uint32_t> first_unerased(unsigned first, unsigned last) const;

  [[nodiscard]] std::uint32_t word(std::uint32_t addr) const;
  [[nodiscard]] bool valid_user_code() const;
  [[nodiscard]] std::uint32_t crp_word() const;

  // The array itself, for the emulated CPU's memory map (its size never changes) and for a
  // debugger's writes (which call changed() after).
  [[nodiscard]] std::vector<std::uint8_t>& memory() { return mem_; }
  [[nodiscard]] const std::vector<std::uint8_t>& memory() const { return mem_; }
  // After a change to memory() in [begin, end): the file is rewritten and the generation moves on.
  void changed(std::uint32_t begin = 0, std::uint32_t end = kFlashSize);
  // Moves on at each change, so that code decoded from flash can be dropped.
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // The span of addresses changed since the last call (empty: begin == end).
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  [[nodiscard]] Span take_changed() { return std::exchange(changed_, Span{}); }

 private:
  Problems& problems_;
  std::vector<std::uint8_t> mem_;
  std::string file_;
  std::uint64_t generation_ = 0;
  Span changed_;
};

}  // namespace vboard
