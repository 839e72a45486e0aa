// The boot ROM's in-application programming: the flash commands that firmware and a debugger's
// flash loader call at 0x1FFF1FF1 with a command table (R0) and a result table (R1), and that
// the serial boot loader's commands reach too. Commands, parameters and status codes as the
// LPC17xx user manual gives them; the time each command takes is virtual (the flash's erase and
// program times, see flash.hpp).
//
// A copy to flash or an erase needs its sectors prepared first; either command, done, leaves
// every sector unprepared again.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <span>

#include "flash.hpp"
#include "time.hpp"

namespace vboard {

enum class IapStatus : std::uint32_t {
  CmdSuccess = 0,
  InvalidCommand = 1,
  SrcAddrError = 2,  // not on a word boundary
  DstAddrError = 3,  // not on the boundary the command needs
  SrcAddrNotMapped = 4,
  DstAddrNotMapped = 5,
  CountError = 6,
  InvalidSector = 7,
  SectorNotBlank = 8,
  SectorNotPreparedForWriteOperation = 9,
  CompareError = 10,
  Busy = 11,
  ParamError = 12,
  AddrError = 13,
  AddrNotMapped = 14,
  CmdLocked = 15,
  InvalidCode = 16,
  InvalidBaudRate = 17,
  InvalidStopBit = 18,
  CodeReadProtectionEnabled = 19,
};

// The memory the commands read their data from and write it to: the chip's SRAMs (and flash)
// as its bus sees them. False when a byte of the range is not there.
class ChipMemory {
 public:
  virtual ~ChipMemory() = default;
  [[nodiscard]] virtual bool read(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
  [[nodiscard]] virtual bool write(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;
};

// The on-chip SRAMs: 32 KiB local at 0x1000'0000, 2 x 16 KiB on AHB at 0x2007'C000.
[[nodiscard]] constexpr bool in_sram(std::uint32_t addr, std::uint32_t size) {
  const auto within = [&](std::uint32_t base, std::uint32_t length) {
    return addr >= base && size <= length && addr - base <= length - size;
  };
  return within(0x1000'0000, 0x8000) || within(0x2007'C000, 0x8000);
}

inline constexpr std::uint32_t kIapEntry = 0x1FFF'1FF1;
inline constexpr std::uint32_t kLpc1768PartId = 0x2601'3F37;
inline constexpr std::uint32_t kBootCodeVersion = 0x0401;  // 4.1: major in byte 1, minor in byte 0
inline constexpr std::array<std::uint32_t, 4> kSerialNumber = {0x1A05'0C17, 0x4E43'2017, 0x0B4D'6F21,
                                                               0xF501'9E3C};

enum class IapCommand : std::uint32_t {
  Prepare = 50,
  CopyRamToFlash = 51,
  Erase = 52,
  BlankCheck = 53,
  ReadPartId = 54,
  ReadBootCodeVersion = 55,
  Compare = 56,
  ReinvokeIsp = 57,
  ReadSerialNumber = 58,
};

class Iap {
 public:
  explicit Iap(Flash& flash) : flash_(flash) {}

  struct Outcome {
    IapStatus status = IapStatus::CmdSuccess;
    std::array<std::uint32_t, 4> results{};  // result table words 1..4
    Time time = 0;                           // how long the boot ROM was busy
    bool reinvoke_isp = false;               // the boot loader takes over (no return)
  };
  // One call: the command code and its parameters as the command table holds them.
  [[nodiscard]] Outcome call(std::span<const std::uint32_t, 5> command, ChipMemory& memory);

  // The commands, as the serial boot loader calls them too.
  [[nodiscard]] IapStatus prepare(std::uint32_t first, std::uint32_t last);
  [[nodiscard]] IapStatus copy(std::uint32_t dst, std::uint32_t src, std::uint32_t count, ChipMemory& memory,
                               Time& time);
  [[nodiscard]] IapStatus erase(std::uint32_t first, std::uint32_t last, Time& time);
  [[nodiscard]] IapStatus blank_check(std::uint32_t first, std::uint32_t last, std::uint32_t& offset,
                                      std::uint32_t& contents) const;
  [[nodiscard]] IapStatus compare(std::uint32_t dst, std::uint32_t src, std::uint32_t count,
                                  ChipMemory& memory, std::uint32_t& offset) const;
  // Forgets prepared sectors (a reset).
  void reset() { prepared_.reset(); }

 private:
  Flash& flash_;
  std::bitset<kFlashSectors> prepared_;
};

}  // namespace vboard
