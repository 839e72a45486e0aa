// The LPC1768 image as the emulator needs it: the bytes it places in flash, its symbols (for
// fault reports) and the addresses of its RAM layout, read from the ELF file the build writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::emulator {

class ElfImage {
 public:
  // Reads an ELF32 little-endian ARM executable; throws std::runtime_error on a file that is
  // not one, or whose loadable bytes fall outside flash.
  explicit ElfImage(const std::string& path);
  // No image: an erased flash and no symbols (the core runs whatever the flash holds).
  ElfImage() : flash_(kFlashSize, 0xFF) {}

  static constexpr std::uint32_t kFlashBase = 0x0000'0000;
  static constexpr std::uint32_t kFlashSize = 512 * 1024;

  // Flash contents as the programmer writes them (erased bytes 0xFF), loadable segments at
  // their load addresses.
  [[nodiscard]] const std::vector<std::uint8_t>& flash() const { return flash_; }
  // Address of a symbol, if the image defines it.
  [[nodiscard]] std::optional<std::uint32_t> symbol(const std::string& name) const;
  // Start address of a section, if the image has it.
  [[nodiscard]] std::optional<std::uint32_t> section(const std::string& name) const;
  // The extent [begin, end) of the function that holds `addr` (its literal pools included).
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> function_at(std::uint32_t addr) const;
  // "name+0xOFF" for the function or object that holds `addr`, or "" when none does.
  [[nodiscard]] std::string describe(std::uint32_t addr) const;

 private:
  struct Symbol {
    std::uint32_t addr;
    std::uint32_t size;
    std::string name;
    bool function;
  };
  std::vector<std::uint8_t> flash_;
  std::vector<Symbol> symbols_;  // functions and objects, by address
  std::vector<std::pair<std::string, std::uint32_t>> all_symbols_;
  std::vector<std::pair<std::string, std::uint32_t>> sections_;
};

}  // namespace sim::emulator
