// Power cuts swept across a store and across an erase: every transfer and write cycle of each is
// cut at regular steps. After each cut every record is either as it was or as the operation
// writes it, never a mixture, and the instrument starts normally.
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "instrument.hpp"

namespace test {
namespace {

constexpr std::size_t kRecordBytes = 8;
constexpr std::size_t kShown = 448;  // records 0..49 and the spare bytes the erase also clears

enum class Operation { Store, Erase };

struct Span {
  Time begin, end;  // relative to the press
};

class PowerCut : public Instrument {
 protected:
  // Records 0..49 hold data (0 the white reference), every byte distinct from its neighbours'.
  void SetUp() override {
    baseline_.assign(board.eeprom.contents().begin(), board.eeprom.contents().end());
    for (std::size_t r = 0; r < 50; ++r) {
      const auto n = static_cast<std::uint8_t>(r);
      const std::array<std::uint8_t, 8> rec = {0x41, r == 0 ? std::uint8_t{0x45} : std::uint8_t{0x30},
                                               0x00, static_cast<std::uint8_t>(20 + n),
                                               0x00, static_cast<std::uint8_t>(30 + n),
                                               0x0C, static_cast<std::uint8_t>(n)};
      for (std::size_t i = 0; i < kRecordBytes; ++i) baseline_[r * kRecordBytes + i] = rec[i];
    }
  }

  // After a power cycle: the version screen, then the whole start-up.
  void start_up() {
    until("Quorvanel  VER 3.0", ms(1000));
    boot();
  }

  void restore_baseline() {
    for (std::size_t a = 0; a < baseline_.size(); ++a) board.eeprom.poke(a, baseline_[a]);
  }

  // From a fresh start with the baseline records: boot, then the operation, its button pressed
  // at the returned time. With `cut`, the power goes `cut` after the press; without, the operation
  // runs to its end and `transfers` gets its I2C transactions.
  Time run(Operation op, std::optional<Time> cut, std::vector<Span>* transfers = nullptr) {
    m.power_cycle();
    restore_baseline();
    start_up();
    const int button = op == Operation::Store ? 0 : 4;
    const Time hold = op == Operation::Store ? ms(150) : ms(2300);
    if (op == Operation::Store) {
      press(2);
      until("Num Color = 0001", ms(1000));
      x = 0.45f;  // the last measurement, as the store takes it
      y = 0.41f;
      C = 1260;
      Data_valid = 1;
    }
    const Time t0 = m.now();
    if (transfers != nullptr) {
      board.i2c0.on_transaction = [transfers, t0](const std::vector<vboard::TraceEvent>& ev) {
        transfers->push_back({ev.front().when - t0, ev.back().when - t0});
      };
    }
    board.press(button);
    if (!cut) {
      m.run_for(hold);
      board.release(button);
      if (op == Operation::Erase) until("Clear OK", ms(5000));
      m.run_for(ms(500));
      board.i2c0.on_transaction = nullptr;
      return t0;
    }
    m.run_until(t0 + std::min(*cut, hold));
    board.release(button);
    m.run_until(t0 + *cut);
    m.power_cycle();
    return t0;
  }

  // Every record (and the spare bytes, in record-sized pieces) either before or after; all the
  // rest of the EEPROM untouched.
  void expect_old_or_new(const std::vector<std::uint8_t>& after, Time cut) {
    const auto& now = board.eeprom.contents();
    for (std::size_t r = 0; r < kShown / kRecordBytes; ++r) {
      const auto first = static_cast<std::ptrdiff_t>(r * kRecordBytes);
      const std::vector<std::uint8_t> got(now.begin() + first, now.begin() + first + kRecordBytes);
      const std::vector<std::uint8_t> old(baseline_.begin() + first,
                                          baseline_.begin() + first + kRecordBytes);
      const std::vector<std::uint8_t> neu(after.begin() + first, after.begin() + first + kRecordBytes);
      EXPECT_TRUE(got == old || got == neu)
          << "record " << r << " torn by a cut " << vboard::to_ms(cut) << " ms after the press";
    }
    EXPECT_TRUE(std::equal(now.begin() + kShown, now.end(), baseline_.begin() + kShown))
        << "bytes past the records changed by a cut " << vboard::to_ms(cut) << " ms after the press";
  }

  // Cuts at `in_transfer` points spread over each transfer (its START to its STOP) and at
  // `in_cycle` points over the write cycle that follows it.
  void sweep(Operation op, int in_transfer, int in_cycle) {
    std::vector<Span> transfers;
    run(op, std::nullopt, &transfers);
    const std::vector<std::uint8_t> after(board.eeprom.contents().begin(), board.eeprom.contents().end());
    ASSERT_NE(after, baseline_);
    ASSERT_FALSE(transfers.empty());
    std::vector<Time> cuts;
    const Time cycle = board.eeprom.write_cycle();
    for (const Span& t : transfers) {
      for (int i = 0; i < in_transfer; ++i)
        cuts.push_back(t.begin +
                       (t.end - t.begin) * static_cast<Time>(2 * i + 1) / static_cast<Time>(2 * in_transfer));
      for (int i = 0; i < in_cycle; ++i)
        cuts.push_back(t.end + cycle * static_cast<Time>(2 * i + 1) / static_cast<Time>(2 * in_cycle));
    }
    int kept_new = 0;
    for (const Time cut : cuts) {
      run(op, cut);
      start_up();  // starts normally
      expect_old_or_new(after, cut);
      if (board.eeprom.contents() != baseline_) ++kept_new;
      if (HasFailure()) return;
    }
    EXPECT_GT(kept_new, 0);  // the sweep saw both outcomes
    EXPECT_LT(kept_new, static_cast<int>(cuts.size()));
  }

  std::vector<std::uint8_t> baseline_;
};

TEST_F(PowerCut, StoreLeavesEachRecordOldOrNew) {
  sweep(Operation::Store, 8, 4);  // the read of the white reference and the write of the record
}

TEST_F(PowerCut, EraseLeavesEachRecordOldOrNew) {
  sweep(Operation::Erase, 1, 2);  // each of the 14 pages: mid-transfer, early and late in its cycle
}

}  // namespace
}  // namespace test
