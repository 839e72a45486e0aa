// LPC17xx SSP controller in SPI master mode: 8-frame transmit and receive FIFOs, frames shifted
// out back to back at PCLK / (CPSR x (SCR + 1)) bits per second, each finished frame handed to
// the panel.
//
// Frames are completed lazily: each one's start and end follow from the time it was written and
// the end of the one before, so nothing is scheduled per frame. The controller catches up (hands
// over every frame that has ended) at each access of its registers, when its clock set-up
// changes, and when sync() is called: the board calls it before the panel's chip select,
// data/command or reset lines change, and before anyone looks at the panel. The panel thus sees
// each frame with its own end time and the line levels it was sent with. A wake source tells
// busy-waits when the next frame ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "bus.hpp"
#include "scheduler.hpp"

namespace vboard {

class Panel;
class Vcd;

class Ssp final : public Device {
 public:
  // One frame on the wire, as an observer sees it.
  struct Frame {
    Time start;  // first clock edge
    Time end;    // last bit shifted: when the panel takes it
    std::uint16_t data;
    unsigned bits;
  };
  // Called for each frame that reaches the panel, in order, lazily but always before the
  // panel's lines change: the panel's cs() and dc() at the call are the frame's.
  using Observer = void (*)(void* context, const Frame& frame);

  Ssp(Scheduler& sched, Problems& problems, std::function<double()> pclk_hz, std::function<bool()> usable);

  // The status register, read for every frame, answers inline.
  std::uint32_t read(std::uint32_t offset, unsigned width) override {
    catch_up(sched_.now());
    if (offset == 0x0C) return status_;
    return read_register(offset, width);
  }
  // Data register writes (one a frame) likewise: the common one, a frame queued behind the one
  // shifting, calls nothing.
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    if (offset == 0x08 && tx_.size() < kFifo && shifting() && shift_end_ > sched_.now()) {
      tx_.push_back(static_cast<std::uint16_t>(value));
      update_status();
      return;
    }
    write_slow(offset, width, value);
  }

  void connect(Panel& panel) { panel_ = &panel; }
  void observe(Observer fn, void* context) {
    observer_ = fn;
    observer_context_ = context;
  }
  // Hands the panel every frame that has ended by now.
  void sync() { catch_up(sched_.now()); }
  // The clock or pin set-up may have changed: look at it again before the next frame.
  void configuration_changed() {
    sync();
    cache_valid_ = false;
  }
  [[nodiscard]] double bit_rate_hz() const;
  void reset();

  // For the emulator's fast-forward of a loop that keeps the transmit FIFO topped up with one
  // value: the shifter's state as seen at `now`. Equal at the starts of two passes of such a
  // loop that wrote one frame each, the loop repeats exactly, a frame's time a pass.
  struct Phase {
    Time to_end = kNever;  // until the frame in the shifter ends; kNever: none shifting
    Time frame = 0;        // cycles a frame
    std::size_t tx = 0, rx = 0;
    friend bool operator==(const Phase&, const Phase&) = default;
  };
  [[nodiscard]] Phase phase(Time now) {
    catch_up(now);
    return {shifting() ? shift_end_ - now : kNever, frame_cycles_, tx_.size(), rx_.size()};
  }
  // `frames` passes of such a loop, whose FIFO never runs dry: each ends the frame in the
  // shifter (handed over at its own end time, as always) and puts `value` into the FIFO.
  void repeat(std::uint16_t value, std::uint64_t frames);

  // A capture of the wire, when one runs: told each frame with its start, lazily (at most a few
  // frames late, and always before the panel's lines change).
  Vcd* vcd = nullptr;

 private:
  static constexpr std::size_t kFifo = 8;
  std::uint32_t read_register(std::uint32_t offset, unsigned width);
  [[gnu::noinline]] void write_slow(std::uint32_t offset, unsigned width, std::uint32_t value);
  void write_register(std::uint32_t offset, unsigned width, std::uint32_t value);
  // Starts the next frame of the transmit FIFO at `at`, when the controller is enabled.
  void start_frame(Time at) {
    if (shifting() || tx_.empty() || (cr1_ & 2) == 0) return;
    const unsigned bits = (cr0_ & 0xF) + 1;
    if ((!cache_valid_ || bits != cached_bits_) && !prepare_timing(bits)) return;
    shifting_ = tx_.front();
    tx_.pop_front();
    shifting_bits_ = bits;
    shift_start_ = at;
    shift_end_ = at + frame_cycles_;
  }
  // Frame timing for `bits` from the clock set-up (looked at again when it changed); false, and
  // reported, when the prescaler gives no clock.
  [[gnu::cold, gnu::noinline]] bool prepare_timing(unsigned bits);
  void catch_up(Time now) {
    if (shift_end_ <= now) finish_frames(now);
  }
  void finish_frames(Time now);  // at least one frame has ended by `now`
  // The frame in the shifter, ended at `end`, to the capture, the observer and the panel; what
  // the panel sent back.
  [[gnu::noinline]] std::uint16_t hand_over(Time end);
  [[nodiscard]] bool shifting() const { return shift_end_ != kNever; }
  [[nodiscard]] bool busy() const { return shifting() || !tx_.empty(); }
  // SR: TFE, TNF, RNE, RFF, BSY, kept up to date with the FIFOs and the shifter (twice a frame:
  // from the FIFOs' levels by table).
  static constexpr std::array<std::uint8_t, kFifo + 1> kTxStatus = {3, 2, 2, 2, 2, 2, 2, 2, 0};   // TFE, TNF
  static constexpr std::array<std::uint8_t, kFifo + 1> kRxStatus = {0, 4, 4, 4, 4, 4, 4, 4, 12};  // RNE, RFF
  void update_status() { status_ = kTxStatus[tx_.size()] | kRxStatus[rx_.size()] | (busy() ? 16u : 0); }
  static Time next_change(void* self, Time now);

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
  Panel* panel_ = nullptr;
  Observer observer_ = nullptr;
  void* observer_context_ = nullptr;
  Fifo tx_, rx_;
  // The frame in the shifter: kNever as its end when there is none.
  std::uint16_t shifting_ = 0;
  unsigned shifting_bits_ = 0;
  Time shift_start_ = 0;
  Time shift_end_ = kNever;
  std::uint32_t cr0_ = 0, cr1_ = 0, cpsr_ = 0;
  std::uint32_t status_ = 3;
  bool overflow_reported_ = false;
  // Frame timing and whether frames reach the panel, from the last look at the set-up.
  bool cache_valid_ = false;
  bool usable_cached_ = false;
  double cycles_per_bit_ = 0;
  unsigned cached_bits_ = 0;
  Time frame_cycles_ = 0;  // of a frame of cached_bits_
};

}  // namespace vboard
