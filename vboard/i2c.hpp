// I2C0 master as the LPC17xx implements it (I2CONSET/I2CONCLR bits AA, SI, STO, STA, I2EN;
// I2STAT master-mode codes; I2DAT; SCL from I2SCLH/I2SCLL and PCLK), the targets on its bus,
// a timestamped bus trace, and the faults tests can inject.
//
// Wire timing, with one bit time t = (I2SCLH + I2SCLL) / PCLK (20 us at 50 kHz):
//   START 0.5 t, repeated START 1 t, each byte with its acknowledge 9 t, STOP 0.5 t.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

class Vcd;

// Faults a target can be given; they last until cleared.
struct TargetFaults {
  bool absent = false;     // nothing answers the address
  bool nack_addr = false;  // present, but answers its address with NACK
  bool nack_read = false;  // answers its address with NACK in the read direction only
  int nack_data = 0;       // answers the k-th byte written after the address with NACK (1 = first)
};

// A device on the bus. The controller calls the public non-virtual functions, which apply the
// faults before the device's own behaviour.
class I2cTarget {
 public:
  explicit I2cTarget(std::uint8_t address) : address_(address) {}
  virtual ~I2cTarget() = default;

  [[nodiscard]] std::uint8_t address() const { return address_; }
  TargetFaults faults;

  void bus_start() {
    written_ = 0;
    on_start();
  }
  bool bus_address(bool read) {
    if (faults.absent || faults.nack_addr || (read && faults.nack_read)) return false;
    return on_address(read);
  }
  bool bus_write(std::uint8_t b) {
    ++written_;
    if (faults.nack_data != 0 && written_ == faults.nack_data) return false;
    return on_write(b);
  }
  std::uint8_t bus_read(bool master_acks) { return on_read(master_acks); }
  void bus_stop() { on_stop(); }

 protected:
  virtual void on_start() {}
  virtual bool on_address(bool read) = 0;
  virtual bool on_write(std::uint8_t b) = 0;
  virtual std::uint8_t on_read(bool master_acks) = 0;
  virtual void on_stop() {}

 private:
  std::uint8_t address_;
  int written_ = 0;
};

struct BusFaults {
  int error_at_byte = -1;    // a bus error instead of the k-th byte of each transaction (0 = address)
  int arblost_at_byte = -1;  // arbitration lost at the k-th byte of each transaction
  bool stuck = false;        // a line held low: a START never completes
};

// One bus event: S, Sr, P, an address byte, a data byte; `ack` for bytes.
struct TraceEvent {
  enum class Kind { Start, RepeatedStart, Stop, Address, Data };
  Time when = 0;
  Kind kind = Kind::Start;
  std::uint8_t byte = 0;
  bool ack = false;
};

// I2STAT in master mode: what the controller reports when it stops for software (SI set).
enum class I2cStatus : std::uint32_t {
  BusError = 0x00,
  Start = 0x08,
  RepeatedStart = 0x10,
  AddrWriteAck = 0x18,
  AddrWriteNack = 0x20,
  DataWriteAck = 0x28,
  DataWriteNack = 0x30,
  ArbitrationLost = 0x38,
  AddrReadAck = 0x40,
  AddrReadNack = 0x48,
  DataReadAck = 0x50,
  DataReadNack = 0x58,
  Idle = 0xF8,  // no SI: nothing for software to do
};

// What the controller does on the wire between two statuses (see i2c.cpp).
enum class I2cStep { None, Start, RepeatedStart, Address, Send, Receive, Stop };

// "S 39W A CF A Sr 39R A 08 A ... NA P"
[[nodiscard]] std::string format_trace(const std::vector<TraceEvent>& events);

class I2cController : public Device {
 public:
  struct Wiring {
    std::function<double()> pclk_hz;
    std::function<bool()> powered;
    std::function<bool()> pins_routed;
    std::function<void(bool)> irq_line;
  };

  I2cController(Scheduler& sched, Problems& problems, Wiring wiring);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  void attach(I2cTarget& target) { targets_.push_back(&target); }
  BusFaults faults;

  // The bus's latest events: at the end of a transaction the oldest are dropped once more than
  // kTraceKept are kept, leaving the newest kTraceKept / 2, so that a long run keeps its memory.
  static constexpr std::size_t kTraceKept = std::size_t{1} << 17;
  [[nodiscard]] const std::vector<TraceEvent>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // Called with each transaction's events when its STOP (or release) ends it.
  std::function<void(const std::vector<TraceEvent>&)> on_transaction;
  [[nodiscard]] Time bit_time() const;
  void reset();

  Vcd* vcd = nullptr;  // a capture of the wire, when one runs
  // Whether the controller holds the bus (SCL low between its steps), and since when the step
  // on the wire now runs (kNever when none does).
  [[nodiscard]] bool holding_bus() const { return master_; }
  [[nodiscard]] Time busy_since() const { return timer_.armed() ? step_began_ : kNever; }

 private:
  static constexpr std::uint32_t AA = 0x04, SI = 0x08, STO = 0x10, STA = 0x20, I2EN = 0x40;

  void kick();
  void begin(I2cStep step);
  void complete();
  void set_status(I2cStatus stat);
  void release_bus();
  void log(TraceEvent::Kind kind, std::uint8_t byte = 0, bool ack = false);
  void update_irq();
  [[nodiscard]] bool injected(int at_byte) const { return at_byte >= 0 && at_byte == byte_index_; }
  [[nodiscard]] Time pclk_cycles(std::uint32_t count) const;

  Scheduler& sched_;
  Problems& problems_;
  Wiring wiring_;
  Scheduler::Timer& timer_;
  std::vector<I2cTarget*> targets_;
  std::vector<TraceEvent> trace_;
  std::size_t transaction_begin_ = 0;

  std::uint32_t con_ = 0, dat_ = 0, sclh_ = 4, scll_ = 4, adr_ = 0;
  I2cStatus stat_ = I2cStatus::Idle;
  I2cStep step_ = I2cStep::None;
  bool master_ = false, reading_ = false;
  I2cTarget* selected_ = nullptr;
  int byte_index_ = 0;
  Time step_began_ = 0;
  bool routing_reported_ = false;
};

}  // namespace vboard
