// Capture of the board's lines as a Value Change Dump (IEEE 1364), timescale one CPU cycle (10 ns),
// for a logic-analyser view of the board in GTKWave or PulseView.
//
// Groups of lines (scopes board.i2c, board.spi, board.gpio):
//   i2c   scl, sda: I2C0 (P0.28, P0.27), open drain, low while anyone pulls them low
//   spi   sck, mosi: SSP1 (P0.7, P0.9), mode 0; cs (P0.6), dc (P4.28), reset (P4.29)
//   gpio  buzzer (P0.26), led0..led7, button0..button5 (the pin level: 0 = pressed)
//
// The waveforms are drawn from what the models report, not from one event per edge:
//  - I2C from the controller's bus events with the start of the step that produced each, and
//    the SCL high and low times from I2SCLH/I2SCLL and PCLK. A step starting at s:
//      START (from idle)  SDA falls at 1/2 of the step, SCL falls at its end
//      repeated START     SDA released at tL/2, SCL rises at tL, SDA falls tH/2 later, SCL falls
//      byte + ACK         per bit: SDA set tL/2 into the low phase, SCL high after tL for tH;
//                         the ninth bit is driven by whoever acknowledges (the target for the
//                         address and written bytes, the controller for read bytes), who lets
//                         SDA go tL/8 after the ninth SCL fall
//      STOP               SDA pulled low at 1/4, SCL rises at 1/2, SDA rises at the end
//    so data changes only while SCL is low and START/STOP are SDA edges while SCL is high.
//  - SPI from each frame's data, start time and bit time: per bit, MOSI set at the bit's start
//    with SCK low, SCK high for the bit's second half (CPOL 0, CPHA 0), most significant bit first.
//  - GPIO from the pin changes.
// Models may report a change up to kLateLimit after its time (a lazily completed SPI frame);
// the writer holds that much back and sorts it before writing.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time.hpp"

namespace vboard {

class Board;
struct TraceEvent;

class Vcd {
 public:
  enum Group : unsigned { kI2c = 1, kSpi = 2, kGpio = 4 };
  // The display's bus makes large files (about 30 bytes a bit at 12.5 MHz), so it is asked for.
  static constexpr unsigned kDefaultGroups = kI2c | kGpio;
  static constexpr Time kLateLimit = 10 * kCyclesPerMs;

  // "i2c,spi,gpio" (any of them, comma-separated) to a set of groups; nullopt for anything else.
  [[nodiscard]] static std::optional<unsigned> parse_groups(std::string_view list);

  // Writes the header and the lines' levels now; `file` is owned and closed by the writer.
  Vcd(Board& board, std::FILE* file, unsigned groups);
  ~Vcd();
  Vcd(const Vcd&) = delete;
  Vcd& operator=(const Vcd&) = delete;

  // Writes what is held back and closes the file; false when a write failed.
  bool close();

  // Hooks of the models.
  // An I2C bus event as it ends, the start of the step that produced it, SCL high and low time.
  void i2c_event(const TraceEvent& event, Time step_began, Time scl_high, Time scl_low);
  // The controller let go of the bus (after a STOP, a bus error, a reset).
  void i2c_release(Time when);
  // An SSP frame of `bits` bits starting at `start`, `cycles_per_bit` CPU cycles a bit.
  void spi_frame(Time start, std::uint16_t data, unsigned bits, double cycles_per_bit);
  void pin(Time when, unsigned port, unsigned bit, bool level);
  // After a power cycle: the pins went back to inputs and the shift register stopped.
  void resync();

 private:
  struct Change {
    Time when;
    std::uint64_t seq;  // keeps changes of one instant in the order they were made
    std::uint8_t signal;
    std::uint8_t level;
  };
  void put(Time when, unsigned signal, bool level);
  void maybe_flush();
  void flush(Time horizon);
  void write_time(Time t);
  void write_value(unsigned signal, bool level);

  Board& board_;
  std::FILE* file_;
  unsigned groups_;
  std::vector<Change> held_;
  std::uint64_t seq_ = 0;
  static constexpr std::size_t kFlushAt = 1 << 16;  // held changes before the old ones are written
  std::size_t flush_at_ = kFlushAt;
  Time written_until_ = 0;  // changes before this time are in the file
  Time last_time_ = 0;      // latest timestamp in the file
  bool stamped_ = false;
  std::uint64_t late_ = 0;           // changes that came after their time was written
  std::vector<std::uint8_t> level_;  // per signal, as written
  // I2C drawing state: end of the latest step drawn, SCL low time, the lines' latest levels.
  Time i2c_end_ = 0;
  Time i2c_low_ = 0;
  bool scl_ = true, sda_ = true;
  bool mosi_ = false;
  std::array<char, 64> text_{};
};

}  // namespace vboard
