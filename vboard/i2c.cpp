#include "i2c.hpp"

#include <cmath>
#include <cstdio>

#include "vcd.hpp"

namespace vboard {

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
  con_ = 0, stat_ = 0xF8, dat_ = 0, sclh_ = 4, scll_ = 4, adr_ = 0;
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

void I2cController::set_status(std::uint32_t stat) {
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

void I2cController::begin(Step step, double bits) {
  step_ = step;
  step_began_ = sched_.now();
  sched_.after(timer_, static_cast<Time>(std::llround(bits * static_cast<double>(bit_time()))));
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
    case 0xF8:
      if ((con_ & STA) == 0) return;
      if (faults.stuck) return;  // the bus never becomes free: no START, no interrupt
      begin(Step::Start, 0.5);
      return;
    case 0x00:
    case 0x38:
      if ((con_ & STO) != 0 || (con_ & STA) == 0) {
        con_ &= ~STO;
        stat_ = 0xF8;
        release_bus();
      }
      if ((con_ & STA) != 0) kick();
      return;
    default:
      break;
  }
  if ((con_ & STO) != 0) return begin(Step::Stop, 0.5);
  if ((con_ & STA) != 0) return begin(Step::RepeatedStart, 1.0);
  switch (stat_) {
    case 0x08:
    case 0x10:
      return begin(Step::Address, 9.0);
    case 0x18:
    case 0x20:
    case 0x28:
    case 0x30:
      return begin(Step::Send, 9.0);
    case 0x40:
    case 0x50:
      return begin(Step::Receive, 9.0);
    default:
      problems_.report("I2C0 let go on in status " + std::to_string(stat_) + " without STA or STO");
  }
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
      return set_status(first ? 0x08 : 0x10);
    }
    case Step::Address: {
      const auto byte = static_cast<std::uint8_t>(dat_);
      reading_ = (byte & 1) != 0;
      if (injected(faults.error_at_byte)) return set_status(0x00);
      if (injected(faults.arblost_at_byte)) return set_status(0x38);
      ++byte_index_;
      selected_ = nullptr;
      for (auto* const t : targets_)
        if (t->address() == byte >> 1) selected_ = t;
      const bool ack = selected_ != nullptr && selected_->bus_address(reading_);
      if (!ack) selected_ = nullptr;
      log(TraceEvent::Kind::Address, byte, ack);
      return set_status(reading_ ? (ack ? 0x40 : 0x48) : (ack ? 0x18 : 0x20));
    }
    case Step::Send: {
      const auto byte = static_cast<std::uint8_t>(dat_);
      if (injected(faults.error_at_byte)) return set_status(0x00);
      if (injected(faults.arblost_at_byte)) return set_status(0x38);
      ++byte_index_;
      const bool ack = selected_ != nullptr && selected_->bus_write(byte);
      log(TraceEvent::Kind::Data, byte, ack);
      return set_status(ack ? 0x28 : 0x30);
    }
    case Step::Receive: {
      if (injected(faults.error_at_byte)) return set_status(0x00);
      ++byte_index_;
      const bool master_acks = (con_ & AA) != 0;
      // An absent target leaves SDA released: the master reads 0xFF.
      const std::uint8_t byte = selected_ != nullptr ? selected_->bus_read(master_acks) : 0xFF;
      dat_ = byte;
      log(TraceEvent::Kind::Data, byte, master_acks);
      return set_status(master_acks ? 0x50 : 0x58);
    }
    case Step::Stop:
      con_ &= ~STO;  // the hardware clears STO once the STOP is on the bus
      stat_ = 0xF8;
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
  switch (offset) {
    case 0x00:
      return con_;
    case 0x04:
      return stat_;
    case 0x08:
      return dat_;
    case 0x0C:
      return adr_;
    case 0x10:
      return sclh_;
    case 0x14:
      return scll_;
    default:
      return 0;
  }
}

void I2cController::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!wiring_.powered()) return;
  switch (offset) {
    case 0x00:  // I2CONSET
      con_ |= value & (AA | SI | STO | STA | I2EN);
      if ((value & I2EN) != 0 && std::fabs(wiring_.pclk_hz() - 25e6) > 1.0)
        problems_.report("I2C0 enabled with PCLK at " + std::to_string(wiring_.pclk_hz() / 1e6) +
                         " MHz, not 25 MHz");
      break;
    case 0x08:
      dat_ = value & 0xFF;
      return;
    case 0x0C:
      adr_ = value & 0xFF;
      return;
    case 0x10:
      sclh_ = value & 0xFFFF;
      return;
    case 0x14:
      scll_ = value & 0xFFFF;
      return;
    case 0x18:  // I2CONCLR: AA, SI, STA, I2EN (STO cannot be cleared)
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
        stat_ = 0xF8;
      }
      break;
    default:
      return;
  }
  update_irq();
  kick();
}

}  // namespace vboard
