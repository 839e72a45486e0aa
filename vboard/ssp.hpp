// LPC17xx SSP controller in SPI master mode: 8-frame transmit and receive FIFOs, frames shifted
// out at PCLK / (CPSR x (SCR + 1)) bits per second, each finished frame handed to the device on
// the bus (the panel) by a sink.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

class Vcd;

class Ssp : public Device {
 public:
  // Receives each frame as it completes: data and bit count; returns the device's MISO frame.
  using Sink = std::function<std::uint16_t(std::uint16_t frame, unsigned bits)>;

  Ssp(Scheduler& sched, Problems& problems, std::function<double()> pclk_hz, std::function<bool()> usable)
      : sched_(sched),
        problems_(problems),
        pclk_hz_(std::move(pclk_hz)),
        usable_(std::move(usable)),
        shift_(sched.make_timer([this] { finish_frame(); })) {}

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  void connect(Sink sink) { sink_ = std::move(sink); }
  // The clock or pin set-up may have changed: look at it again before the next frame.
  void configuration_changed() { cache_valid_ = false; }
  [[nodiscard]] double bit_rate_hz() const;
  void reset();

  Vcd* vcd = nullptr;  // a capture of the wire, when one runs: told each frame with its start

 private:
  static constexpr std::size_t kFifo = 8;
  void start_frame();
  void finish_frame();
  [[nodiscard]] bool busy() const { return shift_.armed() || !tx_.empty(); }

  // A frame FIFO of the controller's depth.
  class Fifo {
   public:
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] std::size_t size() const { return count_; }
    void push_back(std::uint16_t v) { data_[(head_ + count_++) % kFifo] = v; }
    [[nodiscard]] std::uint16_t front() const { return data_[head_]; }
    void pop_front() {
      head_ = (head_ + 1) % kFifo;
      --count_;
    }
    void clear() { head_ = count_ = 0; }

   private:
    std::array<std::uint16_t, kFifo> data_{};
    std::size_t head_ = 0, count_ = 0;
  };

  Scheduler& sched_;
  Problems& problems_;
  std::function<double()> pclk_hz_;
  std::function<bool()> usable_;
  Scheduler::Timer& shift_;
  Sink sink_;
  Fifo tx_, rx_;
  std::uint16_t shifting_ = 0;
  unsigned shifting_bits_ = 0;
  std::uint32_t cr0_ = 0, cr1_ = 0, cpsr_ = 0;
  bool overflow_reported_ = false;
  // Frame timing and whether frames reach the panel, from the last look at the set-up.
  bool cache_valid_ = false;
  bool usable_cached_ = false;
  double cycles_per_bit_ = 0;
};

}  // namespace vboard
