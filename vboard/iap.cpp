/*
 * Runs the flash commands against the flash model and adds up how long each keeps the boot ROM
 * busy. call picks the command by the first word of the table and passes the parameters to the
 * public command methods, which the serial session in isp.cpp calls directly. prepare marks
 * sectors in prepared_; copy and erase refuse a sector without its mark and clear all marks once
 * they succeed, so prepare has to come before each of them. In each method the first check that
 * fails decides the status.
 */
#include "iap.hpp"

#include <vector>

namespace vboard {

namespace {

[[nodiscard]] bool valid_range(std::uint32_t first, std::uint32_t last) {
  return first <= last && last < kFlashSectors;
}

// The address is compared first, so kFlashSize - addr cannot wrap, and a huge size cannot pass by
// overflowing addr + size.
[[nodiscard]] bool readable(std::uint32_t addr, std::uint32_t size) {
  return in_sram(addr, size) || (addr < kFlashSize && size <= kFlashSize - addr);
}

// A word read by the boot ROM: a few cycles each, for the blank check and the compare.
constexpr Time kCyclesPerWord = 4;
constexpr Time kCallCycles = 200;  // entry, dispatch and return of any command

}  // namespace

IapStatus Iap::prepare(std::uint32_t first, std::uint32_t last) {
  if (!valid_range(first, last)) return IapStatus::InvalidSector;
  // Marks add up over several calls, and a refused range leaves them as they were.
  for (std::uint32_t s = first; s <= last; ++s) prepared_.set(s);
  return IapStatus::CmdSuccess;
}

IapStatus Iap::copy(std::uint32_t dst, std::uint32_t src, std::uint32_t count, ChipMemory& memory,
                    Time& time) {
  if (dst % kFlashPage != 0) return IapStatus::DstAddrError;
  if (dst >= kFlashSize) return IapStatus::DstAddrNotMapped;
  if (src % 4 != 0) return IapStatus::SrcAddrError;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return IapStatus::CountError;
  if (!in_sram(src, count)) return IapStatus::SrcAddrNotMapped;
  // This sum cannot wrap: dst is already below kFlashSize and count is at most 4096. The sector
  // look-ups below rely on both ends lying in flash.
  if (dst + count > kFlashSize) return IapStatus::DstAddrNotMapped;
  const unsigned first = *flash_sector_of(dst), last = *flash_sector_of(dst + count - 1);
  for (unsigned s = first; s <= last; ++s)
    if (!prepared_.test(s)) return IapStatus::SectorNotPreparedForWriteOperation;
  std::vector<std::uint8_t> data(count);
  if (!memory.read(src, data)) return IapStatus::SrcAddrNotMapped;
  flash_.program(dst, data);
  // Reached only on success; a copy refused above keeps the sectors prepared for another try.
  prepared_.reset();
  time += kFlashPageProgramTime * (count / kFlashPage);
  return IapStatus::CmdSuccess;
}

IapStatus Iap::erase(std::uint32_t first, std::uint32_t last, Time& time) {
  if (!valid_range(first, last)) return IapStatus::InvalidSector;
  for (std::uint32_t s = first; s <= last; ++s)
    if (!prepared_.test(s)) return IapStatus::SectorNotPreparedForWriteOperation;
  flash_.erase(first, last);
  prepared_.reset();
  time += kFlashEraseTime;
  return IapStatus::CmdSuccess;
}

IapStatus Iap::blank_check(std::uint32_t first, std::uint32_t last, std::uint32_t& offset,
                           std::uint32_t& contents) const {
  if (!valid_range(first, last)) return IapStatus::InvalidSector;
  // offset and contents are set only when a word is not erased; for a blank range they keep the
  // caller's values.
  const auto at = flash_.first_unerased(first, last);
  if (!at) return IapStatus::CmdSuccess;
  offset = *at;
  contents = flash_.word(*at);
  return IapStatus::SectorNotBlank;
}

IapStatus Iap::compare(std::uint32_t dst, std::uint32_t src, std::uint32_t count, ChipMemory& memory,
                       std::uint32_t& offset) const {
  if (dst % 4 != 0) return IapStatus::DstAddrError;
  if (src % 4 != 0) return IapStatus::SrcAddrError;
  if (count % 4 != 0) return IapStatus::CountError;
  if (!readable(dst, count)) return IapStatus::DstAddrNotMapped;
  if (!readable(src, count)) return IapStatus::SrcAddrNotMapped;
  std::vector<std::uint8_t> a(count), b(count);
  if (!memory.read(dst, a)) return IapStatus::DstAddrNotMapped;
  if (!memory.read(src, b)) return IapStatus::SrcAddrNotMapped;
  // Goes word by word, so the offset is that of the first differing word: a difference in byte 6
  // is reported as 4. The check that count is a multiple of 4 keeps i + 3 inside both buffers.
  for (std::uint32_t i = 0; i < count; i += 4) {
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2] || a[i + 3] != b[i + 3]) {
      offset = i;
      return IapStatus::CompareError;
    }
  }
  return IapStatus::CmdSuccess;
}

Iap::Outcome Iap::call(std::span<const std::uint32_t, 5> command, ChipMemory& memory) {
  Outcome o;
  o.time = kCallCycles;
  const std::uint32_t p0 = command[1], p1 = command[2], p2 = command[3];
  switch (static_cast<IapCommand>(command[0])) {
    case IapCommand::Prepare:
      o.status = prepare(p0, p1);
      break;
    case IapCommand::CopyRamToFlash:
      o.status = copy(p0, p1, p2, memory, o.time);
      break;
    case IapCommand::Erase:
      o.status = erase(p0, p1, o.time);
      break;
    case IapCommand::BlankCheck:
      o.status = blank_check(p0, p1, o.results[0], o.results[1]);
      // The sector look-ups need valid numbers, hence the second check. The whole range is charged
      // even if the check stops early: 4096 bytes are 1024 words, or 4096 cycles.
      if (valid_range(p0, p1))
        o.time +=
            kCyclesPerWord * (flash_sector(p1).base + flash_sector(p1).size - flash_sector(p0).base) / 4;
      break;
    case IapCommand::ReadPartId:
      o.results[0] = kLpc1768PartId;
      break;
    case IapCommand::ReadBootCodeVersion:
      o.results[0] = kBootCodeVersion;
      break;
    case IapCommand::Compare:
      o.status = compare(p0, p1, p2, memory, o.results[0]);
      o.time += kCyclesPerWord * (p2 / 4);
      break;
    case IapCommand::ReinvokeIsp:
      o.reinvoke_isp = true;
      break;
    case IapCommand::ReadSerialNumber:
      o.results = kSerialNumber;
      break;
    default:
      o.status = IapStatus::InvalidCommand;
  }
  return o;
}

}  // namespace vboard
