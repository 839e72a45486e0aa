#include "i2c.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "vcd.hpp"

namespace vboard {

// The controller's steps on the wire. Software lets it go on by clearing SI (I2EN set); what
// follows depends on the status it stopped in and on STA and STO:
//
//   status                            STO          STA             neither
//   F8 idle                           -            Start           -
//   08 START, 10 Sr                   Stop         RepeatedStart   Address: I2DAT, address + R/W
//   18/20 addr+W ACK/NACK, 28/30 data Stop         RepeatedStart   Send: I2DAT
//   40 addr+R ACK, 50 data in, ACK    Stop         RepeatedStart   Receive: ACK it while AA is set
//   48 addr+R NACK, 58 data in, NA    Stop         RepeatedStart   (misuse: reported)
//   00 bus error, 38 arbitration lost the bus is released at once, no STOP on the wire (F8);
//                                     with STA a START follows as on an idle bus
//
// Each step takes its bit times on the wire, then stops with a status and SI set:
//   Start           0.5   08
//   RepeatedStart   1     10
//   Address         9     18/20 (write, ACK/NACK), 40/48 (read); 00, 38 when injected
//   Send            9     28 ACK, 30 NACK; 00, 38 when injected
//   Receive         9     50 ACK, 58 NA, as AA asked; 00 when injected
//   Stop            0.5   F8 and the bus released, no SI; a pending STA starts again
namespace {

using Status = I2cStatus;
using Step = I2cStep;

struct StepRow {
  Step step;
  double bits;  // bit times on the wire
};
constexpr std::array<StepRow, 6> kSteps = {{{Step::Start, 0.5},
                                            {Step::RepeatedStart, 1.0},
                                            {Step::Address, 9.0},
                                            {Step::Send, 9.0},
                                            {Step::Receive, 9.0},
                                            {Step::Stop, 0.5}}};

// The step software's go-ahead starts in a status, when it sets neither STA nor STO.
struct NextRow {
  Status status;
  Step step;
};
constexpr std::array<NextRow, 8> kNext = {{{Status::Start, Step::Address},
                                           {Status::RepeatedStart, Step::Address},
                                           {Status::AddrWriteAck, Step::Send},
                                           {Status::AddrWriteNack, Step::Send},
                                           {Status::DataWriteAck, Step::Send},
                                           {Status::DataWriteNack, Step::Send},
                                           {Status::AddrReadAck, Step::Receive},
                                           {Status::DataReadAck, Step::Receive}}};

constexpr double bits_of(Step step) {
  for (const StepRow& r : kSteps)
    if (r.step == step) return r.bits;
  return 0;
}

constexpr Step next_step(Status status) {
  for (const NextRow& r : kNext)
    if (r.status == status) return r.step;
  return Step::None;
}

// Register offsets from the controller's base.
enum class Reg : std::uint32_t {
  Conset = 0x00,
  Stat = 0x04,
  Dat = 0x08,
  Adr0 = 0x0C,
  Sclh = 0x10,
  Scll = 0x14,
  Conclr = 0x18
};

}  // namespace

std::string format_trace(const std::vector<TraceEvent>& events) {
  std::string out;
  char text[16];
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      case TraceEvent::Kind::Start:
        out += "S";
        break;
      case TraceEvent::Kind::RepeatedStart:
        out += "Sr";
        break;
      case TraceEvent::Kind::Stop:
        out += "P";
        break;
      case TraceEvent::Kind::Address:
        std::snprintf(text, sizeof text, "%02X%c %s", e.byte >> 1, (e.byte & 1) != 0 ? 'R' : 'W',
                      e.ack ? "A" : "NA");
        out += text;
        break;
      case TraceEvent::Kind::Data:
        std::snprintf(text, sizeof text, "%02X %s", e.byte, e.ack ? "A" : "NA");
        out += text;
        break;
    }
  }
  return out;
}

I2cController::I2cController(Scheduler& sched, Problems& problems, Wiring wiring)
    : sched_(sched),
      problems_(problems),
      wiring_(std::move(wiring)),
      timer_(sched.make_timer<&I2cController::complete>(*this)) {}

void I2cController::reset() {
  sched_.cancel(timer_);
  if (master_) release_bus();
  con_ = 0, dat_ = 0, sclh_ = 4, scll_ = 4, adr_ = 0;
  stat_ = Status::Idle;
  step_ = Step::None;
  master_ = reading_ = false;
  selected_ = nullptr;
  routing_reported_ = false;
  update_irq();
}

Time I2cController::bit_time() const {
  return pclk_cycles(sclh_ + scll_);
}

Time I2cController::pclk_cycles(std::uint32_t count) const {
  return static_cast<Time>(std::llround(count * static_cast<double>(kCyclesPerSecond) / wiring_.pclk_hz()));
}

void I2cController::log(TraceEvent::Kind kind, std::uint8_t byte, bool ack) {
  if (kind == TraceEvent::Kind::Start) transaction_begin_ = trace_.size();
  trace_.push_back({sched_.now(), kind, byte, ack});
  if (vcd) vcd->i2c_event(trace_.back(), step_began_, pclk_cycles(sclh_), pclk_cycles(scll_));
}

void I2cController::update_irq() {
  const bool level = (con_ & SI) != 0 && (con_ & I2EN) != 0 && wiring_.powered() && wiring_.pins_routed();
  wiring_.irq_line(level);
}

void I2cController::set_status(Status stat) {
  stat_ = stat;
  con_ |= SI;
  update_irq();
}

void I2cController::release_bus() {
  for (auto* t : targets_) t->bus_stop();
  master_ = false;
  selected_ = nullptr;
  if (vcd) vcd->i2c_release(sched_.now());
  if (on_transaction && transaction_begin_ < trace_.size())
    on_transaction({trace_.begin() + static_cast<std::ptrdiff_t>(transaction_begin_), trace_.end()});
  if (trace_.size() > kTraceKept)
    trace_.erase(trace_.begin(), trace_.end() - static_cast<std::ptrdiff_t>(kTraceKept / 2));
  transaction_begin_ = trace_.size();
}

void I2cController::begin(Step step) {
  step_ = step;
  step_began_ = sched_.now();
  sched_.after(timer_, static_cast<Time>(std::llround(bits_of(step) * static_cast<double>(bit_time()))));
}

// Decides what the controller does next once software has let it go on (SI clear, I2EN set).
void I2cController::kick() {
  if ((con_ & I2EN) == 0 || (con_ & SI) != 0 || timer_.armed()) return;
  if (!wiring_.powered()) return;
  if (!wiring_.pins_routed()) {
    if ((con_ & STA) != 0 && !routing_reported_)
      problems_.report("I2C0 started with SDA0/SCL0 not routed to P0.27/P0.28");
    routing_reported_ = true;
    return;
  }
  switch (stat_) {
    case Status::Idle:
      if ((con_ & STA) == 0) return;
      if (faults.stuck) return;  // the bus never becomes free: no START, no interrupt
      return begin(Step::Start);
    case Status::BusError:
    case Status::ArbitrationLost:
      con_ &= ~STO;
      stat_ = Status::Idle;
      release_bus();
      if ((con_ & STA) != 0) kick();
      return;
    default:
      break;
  }
  if ((con_ & STO) != 0) return begin(Step::Stop);
  if ((con_ & STA) != 0) return begin(Step::RepeatedStart);
  if (const Step next = next_step(stat_); next != Step::None) return begin(next);
  problems_.report("I2C0 let go on in status " + std::to_string(static_cast<std::uint32_t>(stat_)) +
                   " without STA or STO");
}

void I2cController::complete() {
  const Step step = step_;
  step_ = Step::None;
  switch (step) {
    case Step::Start:
    case Step::RepeatedStart: {
      const bool first = step == Step::Start;
      if (first) byte_index_ = 0;
      log(first ? TraceEvent::Kind::Start : TraceEvent::Kind::RepeatedStart);
      for (auto* t : targets_) t->bus_start();
      master_ = true;
      selected_ = nullptr;
      return set_status(first ? Status::Start : Status::RepeatedStart);
    }
    case Step::Address: {
      const auto byte = static_cast<std::uint8_t>(dat_);
      reading_ = (byte & 1) != 0;
      if (injected(faults.error_at_byte)) return set_status(Status::BusError);
      if (injected(faults.arblost_at_byte)) return set_status(Status::ArbitrationLost);
      ++byte_index_;
      selected_ = nullptr;
      for (auto* const t : targets_)
        if (t->address() == byte >> 1) selected_ = t;
      const bool ack = selected_ != nullptr && selected_->bus_address(reading_);
      if (!ack) selected_ = nullptr;
      log(TraceEvent::Kind::Address, byte, ack);
      return set_status(reading_ ? (ack ? Status::AddrReadAck : Status::AddrReadNack)
                                 : (ack ? Status::AddrWriteAck : Status::AddrWriteNack));
    }
    case Step::Send: {
      const auto byte = static_cast<std::uint8_t>(dat_);
      if (injected(faults.error_at_byte)) return set_status(Status::BusError);
      if (injected(faults.arblost_at_byte)) return set_status(Status::ArbitrationLost);
      ++byte_index_;
      const bool ack = selected_ != nullptr && selected_->bus_write(byte);
      log(TraceEvent::Kind::Data, byte, ack);
      return set_status(ack ? Status::DataWriteAck : Status::DataWriteNack);
    }
    case Step::Receive: {
      if (injected(faults.error_at_byte)) return set_status(Status::BusError);
      ++byte_index_;
      const bool master_acks = (con_ & AA) != 0;
      // An absent target leaves SDA released: the master reads 0xFF.
      const std::uint8_t byte = selected_ != nullptr ? selected_->bus_read(master_acks) : 0xFF;
      dat_ = byte;
      log(TraceEvent::Kind::Data, byte, master_acks);
      return set_status(master_acks ? Status::DataReadAck : Status::DataReadNack);
    }
    case Step::Stop:
      con_ &= ~STO;  // the hardware clears STO once the STOP is on the bus
      stat_ = Status::Idle;
      log(TraceEvent::Kind::Stop);
      release_bus();
      if ((con_ & STA) != 0) kick();
      return;
    case Step::None:
      return;
  }
}

std::uint32_t I2cController::read(std::uint32_t offset, unsigned) {
  if (!wiring_.powered()) return 0;
  switch (static_cast<Reg>(offset)) {
    case Reg::Conset:
      return con_;
    case Reg::Stat:
      return static_cast<std::uint32_t>(stat_);
    case Reg::Dat:
      return dat_;
    case Reg::Adr0:
      return adr_;
    case Reg::Sclh:
      return sclh_;
    case Reg::Scll:
      return scll_;
    default:
      return 0;
  }
}

void I2cController::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!wiring_.powered()) return;
  switch (static_cast<Reg>(offset)) {
    case Reg::Conset:
      con_ |= value & (AA | SI | STO | STA | I2EN);
      if ((value & I2EN) != 0 && std::fabs(wiring_.pclk_hz() - 25e6) > 1.0)
        problems_.report("I2C0 enabled with PCLK at " + std::to_string(wiring_.pclk_hz() / 1e6) +
                         " MHz, not 25 MHz");
      break;
    case Reg::Dat:
      dat_ = value & 0xFF;
      return;
    case Reg::Adr0:
      adr_ = value & 0xFF;
      return;
    case Reg::Sclh:
      sclh_ = value & 0xFFFF;
      return;
    case Reg::Scll:
      scll_ = value & 0xFFFF;
      return;
    case Reg::Conclr:  // AA, SI, STA, I2EN (STO cannot be cleared)
      con_ &= ~(value & (AA | SI | STA | I2EN));
      if ((value & I2EN) != 0) {
        // Disabling resets the interface: a STOP in progress completes, anything else is dropped.
        if (timer_.armed() && step_ == Step::Stop) {
          sched_.cancel(timer_);
          log(TraceEvent::Kind::Stop);
        } else {
          sched_.cancel(timer_);
        }
        step_ = Step::None;
        if (master_) release_bus();
        con_ &= ~(STO | SI);
        stat_ = Status::Idle;
      }
      break;
    default:
      return;
  }
  update_irq();
  kick();
}

}  // namespace vboard
