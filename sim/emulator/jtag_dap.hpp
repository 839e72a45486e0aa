// The LPC1768's JTAG port as a debug probe clocks it: the TAP (IR of 4 bits: IDCODE 0x4BA00477,
// BYPASS, DPACC, APACC, ABORT), the ADIv5 JTAG-DP behind it (CTRL/STAT with the power-up
// handshake and sticky errors, SELECT, RDBUFF) and the AHB-AP at APSEL 0 (CSW sizes and
// auto-increment, TAR, DRW, the banked BD0-BD3, CFG, BASE at the ROM table 0xE00FF000, IDR),
// whose accesses reach memory as the core's bus does (the ROM table, SCS, DWT and FPB included).
//
// DPACC and APACC scans are 35 bits: RnW, A[3:2], 32 data bits in; ACK (OK/FAULT 0b010) and
// the previous read's result out, so a read's value comes back in the next scan (or RDBUFF's).
#pragma once

#include <cstdint>

namespace sim::emulator {

class CortexM3;

class JtagDap {
 public:
  static constexpr std::uint32_t kIdcode = 0x4BA0'0477;
  static constexpr std::uint32_t kAhbApIdr = 0x2477'0011;
  static constexpr std::uint32_t kRomTable = 0xE00F'F000;

  explicit JtagDap(CortexM3& cpu) : cpu_(cpu) {}

  // One TCK rising edge with TMS and TDI as they are.
  void clock(bool tms, bool tdi);
  // TDO as it is now (while TCK is low, before the next rising edge).
  [[nodiscard]] bool tdo() const { return locked_ || (shifting() && (shift_ & 1) != 0); }
  // TRST: the TAP to Test-Logic-Reset; the DP's state stays.
  void reset_tap();
  // With code read protection the chip keeps its JTAG port disabled: TDO stays high.
  void set_locked(bool locked) { locked_ = locked; }
  [[nodiscard]] bool locked() const { return locked_; }

 private:
  enum class State {
    Reset,
    Idle,
    SelectDr,
    CaptureDr,
    ShiftDr,
    Exit1Dr,
    PauseDr,
    Exit2Dr,
    UpdateDr,
    SelectIr,
    CaptureIr,
    ShiftIr,
    Exit1Ir,
    PauseIr,
    Exit2Ir,
    UpdateIr,
  };
  [[nodiscard]] bool shifting() const { return state_ == State::ShiftDr || state_ == State::ShiftIr; }
  [[nodiscard]] unsigned dr_length() const;
  void capture_dr();
  void update_dr();
  std::uint32_t dp_access(unsigned a, bool read, std::uint32_t value);
  std::uint32_t ap_access(unsigned a, bool read, std::uint32_t value);
  std::uint32_t memory(std::uint32_t addr, bool read, std::uint32_t value, unsigned size);

  CortexM3& cpu_;
  bool locked_ = false;
  State state_ = State::Reset;
  std::uint32_t ir_ = 0xE;  // IDCODE
  std::uint64_t shift_ = 0;
  // JTAG-DP and AHB-AP state.
  std::uint32_t ctrl_stat_ = 0;
  std::uint32_t select_ = 0;
  std::uint32_t read_result_ = 0;
  std::uint32_t csw_ = 0x0300'0042;  // word size, no increment, DeviceEn
  std::uint32_t tar_ = 0;
};

}  // namespace sim::emulator
