// The boot ROM's flash programming (IAP) on the board's flash, and its power-up decision, from
// the command tables and status codes of the LPC17xx user manual.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "vboard/board.hpp"
#include "vboard/boot_rom.hpp"
#include "vboard/isp.hpp"

namespace {

using vboard::IapStatus;

// The local SRAM, as the boot ROM reads it; flash through the board's array.
class Sram final : public vboard::ChipMemory {
 public:
  explicit Sram(vboard::Flash& flash) : flash_(flash), bytes_(0x8000) {}
  bool read(std::uint32_t addr, std::span<std::uint8_t> out) override {
    if (addr < vboard::kFlashSize) {
      std::memcpy(out.data(), flash_.memory().data() + addr, out.size());
      return true;
    }
    if (!vboard::in_sram(addr, static_cast<std::uint32_t>(out.size())) || addr < kBase) return false;
    std::memcpy(out.data(), &bytes_[addr - kBase], out.size());
    return true;
  }
  bool write(std::uint32_t addr, std::span<const std::uint8_t> in) override {
    if (addr < kBase || addr + in.size() > kBase + bytes_.size()) return false;
    std::memcpy(&bytes_[addr - kBase], in.data(), in.size());
    return true;
  }
  static constexpr std::uint32_t kBase = 0x1000'0000;

 private:
  vboard::Flash& flash_;
  std::vector<std::uint8_t> bytes_;
};

class Iap : public ::testing::Test {
 public:
  vboard::Board board;
  Sram ram{board.flash};
  vboard::Iap::Outcome call(std::uint32_t cmd, std::uint32_t p0 = 0, std::uint32_t p1 = 0,
                            std::uint32_t p2 = 0, std::uint32_t p3 = 0) {
    const std::array<std::uint32_t, 5> table = {cmd, p0, p1, p2, p3};
    return board.iap.call(table, ram);
  }
  void fill_ram(std::uint32_t addr, std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    ASSERT_TRUE(ram.write(addr, v));
  }
};

constexpr std::uint32_t kPrepare = 50, kCopy = 51, kErase = 52, kBlank = 53, kPartId = 54, kVersion = 55,
                        kCompare = 56, kSerial = 58, kCclkKhz = 100'000;

TEST(FlashLayout, SixteenSmallSectorsThenFourteenLarge) {
  EXPECT_EQ(vboard::flash_sector(15).base, 0xF000u);
  EXPECT_EQ(vboard::flash_sector(16).base, 0x1'0000u);
  EXPECT_EQ(vboard::flash_sector(16).size, 0x8000u);
  EXPECT_EQ(vboard::flash_sector(29).base + vboard::flash_sector(29).size, vboard::kFlashSize);
  EXPECT_EQ(vboard::flash_sector_of(0x7'FFFF), 29u);
  EXPECT_EQ(vboard::flash_sector_of(0xFFFF), 15u);
  EXPECT_FALSE(vboard::flash_sector_of(0x8'0000).has_value());
}

// Prepare, copy, compare, blank check and erase as a flash loader uses them, with the times the
// data sheet gives (erase 100 ms, 1 ms a 256-byte page).
TEST_F(Iap, WritesASectorAndReadsItBack) {
  fill_ram(0x1000'0000, 1, 1024);
  EXPECT_EQ(call(kBlank, 16, 16).status, IapStatus::CmdSuccess);  // a new chip is erased
  EXPECT_EQ(call(kPrepare, 16, 16).status, IapStatus::CmdSuccess);
  const auto copied = call(kCopy, 0x1'0400, 0x1000'0000, 1024, kCclkKhz);
  EXPECT_EQ(copied.status, IapStatus::CmdSuccess);
  EXPECT_GE(copied.time, 4 * vboard::kCyclesPerMs);
  EXPECT_LT(copied.time, 5 * vboard::kCyclesPerMs);
  EXPECT_EQ(board.flash.word(0x1'0400), 0x0403'0201u);
  EXPECT_EQ(call(kCompare, 0x1'0400, 0x1000'0000, 1024).status, IapStatus::CmdSuccess);
  fill_ram(0x1000'0010, 0, 1);  // one byte differs: the offset of its word
  const auto differs = call(kCompare, 0x1'0400, 0x1000'0000, 1024);
  EXPECT_EQ(differs.status, IapStatus::CompareError);
  EXPECT_EQ(differs.results[0], 0x10u);
  const auto blank = call(kBlank, 15, 17);
  EXPECT_EQ(blank.status, IapStatus::SectorNotBlank);
  EXPECT_EQ(blank.results[0], 0x1'0400u);  // the offset of the first word not erased, and its contents
  EXPECT_EQ(blank.results[1], 0x0403'0201u);
  // The copy left every sector unprepared: erase needs a new prepare.
  EXPECT_EQ(call(kErase, 16, 16, kCclkKhz).status, IapStatus::SectorNotPreparedForWriteOperation);
  EXPECT_EQ(call(kPrepare, 16, 17).status, IapStatus::CmdSuccess);
  const auto erased = call(kErase, 16, 17, kCclkKhz);
  EXPECT_EQ(erased.status, IapStatus::CmdSuccess);
  EXPECT_EQ(erased.time / vboard::kCyclesPerMs, 100u);
  EXPECT_EQ(call(kBlank, 16, 17).status, IapStatus::CmdSuccess);
}

// Each refusal the manual lists for the commands, with the status it names; none changes flash.
TEST_F(Iap, RefusesWhatTheManualRefuses) {
  struct Case {
    const char* what;
    std::array<std::uint32_t, 5> command;
    IapStatus status;
  };
  const Case cases[] = {
      {"unknown command", {49}, IapStatus::InvalidCommand},
      {"prepare, end before start", {kPrepare, 3, 2}, IapStatus::InvalidSector},
      {"prepare, no sector 30", {kPrepare, 29, 30}, IapStatus::InvalidSector},
      {"copy, unprepared",
       {kCopy, 0x2000, 0x1000'0000, 256, kCclkKhz},
       IapStatus::SectorNotPreparedForWriteOperation},
      {"copy, destination off a 256-byte boundary",
       {kCopy, 0x1080, 0x1000'0000, 256},
       IapStatus::DstAddrError},
      {"copy, destination beyond flash", {kCopy, 0x8'0000, 0x1000'0000, 256}, IapStatus::DstAddrNotMapped},
      {"copy, source off a word", {kCopy, 0x1000, 0x1000'0002, 256}, IapStatus::SrcAddrError},
      {"copy, source not in RAM", {kCopy, 0x1000, 0x0000'1000, 256}, IapStatus::SrcAddrNotMapped},
      {"copy, source running off RAM", {kCopy, 0x1000, 0x1000'7F00, 512}, IapStatus::SrcAddrNotMapped},
      {"copy, count not 256/512/1024/4096", {kCopy, 0x1000, 0x1000'0000, 128}, IapStatus::CountError},
      {"erase, unprepared", {kErase, 0, 1, kCclkKhz}, IapStatus::SectorNotPreparedForWriteOperation},
      {"erase, no sector 31", {kErase, 0, 31, kCclkKhz}, IapStatus::InvalidSector},
      {"blank check, end before start", {kBlank, 5, 4}, IapStatus::InvalidSector},
      {"compare, count not a multiple of 4", {kCompare, 0, 0x1000'0000, 6}, IapStatus::CountError},
      {"compare, destination off a word", {kCompare, 2, 0x1000'0000, 4}, IapStatus::DstAddrError},
      {"compare, source nowhere", {kCompare, 0, 0x4000'0000, 4}, IapStatus::SrcAddrNotMapped},
  };
  ASSERT_EQ(call(kPrepare, 0, 0).status, IapStatus::CmdSuccess);  // sector 0 only
  for (const Case& c : cases) {
    EXPECT_EQ(board.iap.call(c.command, ram).status, c.status) << c.what;
  }
  EXPECT_EQ(board.flash.first_unerased(0, 29), std::nullopt);
}

TEST_F(Iap, NamesTheChip) {
  EXPECT_EQ(call(kPartId).results[0], 0x2601'3F37u);  // the LPC1768's part ID
  EXPECT_EQ(call(kVersion).status, IapStatus::CmdSuccess);
  const auto serial = call(kSerial);
  EXPECT_EQ(serial.status, IapStatus::CmdSuccess);
  EXPECT_NE(serial.results, (std::array<std::uint32_t, 4>{}));
}

// The serial boot loader, line by line as a host talks to it: the commands that lpc21isp does not
// use (echo off, read memory, go, baud rate) and a write whose checksum is wrong, resent.
TEST_F(Iap, IspSessionAnswersLineByLine) {
  vboard::IspSession isp(board.iap, ram, vboard::Crp::None);
  struct Exchange {
    const char* host;
    const char* chip;
  };
  const Exchange dialogue[] = {
      {"?", "Synchronized\r\n"},
      {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
      {"12000\r\n", "12000\r\nOK\r\n"},
      {"A 0\r\n", "A 0\r\n0\r\n"},  // echoed, then off
      {"W 268436480 4\r\n", "0\r\n"},
      {"$`0(#!```\r\n", ""},  // 01 02 03 04, UU-encoded
      {"11\r\n", "RESEND\r\n"},
      {"$`0(#!```\r\n", ""},
      {"10\r\n", "OK\r\n"},
      {"R 268436480 4\r\n", "0\r\n$`0(#!```\r\n10\r\n"},
      {"OK\r\n", ""},
      {"J\r\n", "0\r\n637615927\r\n"},
      {"G 256 T\r\n", "15\r\n"},  // locked
      {"U 23131\r\n", "16\r\n"},
      {"U 23130\r\n", "0\r\n"},
      {"G 256 A\r\n", "12\r\n"},  // no ARM mode on the Cortex-M3
      {"B 12345 1\r\n", "17\r\n"},
      {"B 57600 3\r\n", "18\r\n"},
      {"X 1\r\n", "1\r\n"},
      {"I 0 29\r\n", "0\r\n"},
      {"G 256 T\r\n", "0\r\n"},
  };
  vboard::Time busy = 0;
  for (const Exchange& e : dialogue) EXPECT_EQ(isp.receive(e.host, busy), e.chip) << e.host;
  EXPECT_EQ(isp.take_go(), 256u);
  std::array<std::uint8_t, 4> back{};
  ASSERT_TRUE(ram.read(0x1000'0400, back));
  EXPECT_EQ(back, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

// At power-up: the CRP word and P2.10 first, then the vector checksum.
TEST(BootDecision, AsTheBootRomDecides) {
  using vboard::Boot;
  using vboard::Crp;
  struct Case {
    bool valid;
    bool p2_10;
    Crp crp;
    Boot boot;
  };
  const Case cases[] = {
      {true, true, Crp::None, Boot::UserCode},     {true, false, Crp::None, Boot::IspPin},
      {true, false, Crp::Crp1, Boot::IspPin},      {true, false, Crp::Crp2, Boot::IspPin},
      {true, false, Crp::Crp3, Boot::UserCode},    {true, false, Crp::NoIsp, Boot::UserCode},
      {false, true, Crp::None, Boot::NoUserCode},  {false, false, Crp::None, Boot::NoUserCode},
      {false, false, Crp::Crp3, Boot::NoUserCode},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vboard::boot_decision(c.valid, c.p2_10, c.crp), c.boot)
        << c.valid << " " << c.p2_10 << " " << static_cast<int>(c.crp);
}

}  // namespace
