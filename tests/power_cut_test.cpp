// Power cuts swept across a store (of the white and of a colour) and across an erase. A store is
// cut in the middle of every byte of each of its transfers, an erase in the middle of each page
// write, and both a quarter and three quarters into every write cycle. After each cut the
// EEPROM holds exactly what the writes whose cycles had passed their half put there (the part
// finishes a cycle past its half), nothing else; a store's record is then as it was or
// unmarked until its last write lands; and the instrument starts normally.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "app/records.hpp"
#include "instrument.hpp"
#include "tools/eeprom_oracle.hpp"

namespace test {
namespace {

constexpr std::size_t kRecordBytes = kRecordSize;

enum class Operation { StoreWhite, StoreColour, Erase };

// One transaction of the operation: its byte times (relative to the press), and for a write the
// bytes it sent after the device address (word address, then data).
struct Transfer {
  Time begin = 0;           // its START
  std::vector<Time> bytes;  // the end of each byte
  Time end = 0;
  std::optional<eeprom_oracle::Write> written;
};

class PowerCut : public Instrument {
 protected:
  // Records 0..49 hold data (0 the white reference), every byte distinct from its neighbours'.
  void SetUp() override {
    baseline_.assign(board.eeprom.contents().begin(), board.eeprom.contents().end());
    for (std::size_t r = 0; r < static_cast<std::size_t>(kRecords); ++r) {
      const auto n = static_cast<std::uint8_t>(r);
      const Record rec = {
          kRecordMarker, r == 0 ? kKindWhite : kKindColour, 0x00, static_cast<std::uint8_t>(20 + n),
          0x00,          static_cast<std::uint8_t>(30 + n), 0x0C, static_cast<std::uint8_t>(n)};
      for (std::size_t i = 0; i < kRecordBytes; ++i) baseline_[r * kRecordBytes + i] = rec[i];
    }
  }

  // After a power cycle: the version screen, then the whole start-up.
  void start_up() {
    until("Quorvanel  VER 3.0", ms(1000));
    boot();
  }

  // From a fresh start with the baseline records: boot, then the operation. With `cut`, the
  // power goes `cut` after the press; without, the operation runs to its end and `transfers`
  // gets its I2C transactions.
  void run(Operation op, std::optional<Time> cut, std::vector<Transfer>* transfers = nullptr) {
    m.power_cycle();
    for (std::size_t a = 0; a < baseline_.size(); ++a) board.eeprom.poke(a, baseline_[a]);
    start_up();
    const int button = op == Operation::Erase ? 4 : 0;
    const Time hold = op == Operation::Erase ? ms(2300) : ms(150);
    if (op == Operation::StoreColour) {
      press(2);
      until("Num Color = 0001", ms(1000));
    }
    if (op != Operation::Erase) {
      x = 0.45f;  // the last measurement, as the store takes it
      y = 0.41f;
      C = 1260;
      Data_valid = 1;
    }
    const Time t0 = m.now();
    if (transfers != nullptr) {
      board.i2c0.on_transaction = [transfers, t0](const std::vector<vboard::TraceEvent>& ev) {
        Transfer t;
        t.begin = ev.front().when - t0;
        for (const auto& e : ev)
          if (e.kind == vboard::TraceEvent::Kind::Address || e.kind == vboard::TraceEvent::Kind::Data)
            t.bytes.push_back(e.when - t0);
        t.end = ev.back().when - t0;
        t.written = eeprom_oracle::write_in(ev);
        transfers->push_back(std::move(t));
      };
    }
    board.press(button);
    if (!cut) {
      m.run_for(hold);
      board.release(button);
      if (op == Operation::Erase) until("Clear OK", ms(5000));
      m.run_for(ms(800));
      board.i2c0.on_transaction = nullptr;
      return;
    }
    m.run_until(t0 + std::min(*cut, hold));
    board.release(button);
    m.run_until(t0 + *cut);
    m.power_cycle();
  }

  // The baseline with the first `n` writes of `transfers` applied as the part stores them.
  [[nodiscard]] std::vector<std::uint8_t> after_writes(const std::vector<Transfer>& transfers,
                                                       std::size_t n) const {
    std::vector<eeprom_oracle::Write> writes;
    for (const Transfer& t : transfers)
      if (t.written) writes.push_back(*t.written);
    return eeprom_oracle::after(baseline_, writes, n);
  }

  void sweep(Operation op) {
    std::vector<Transfer> transfers;
    run(op, std::nullopt, &transfers);
    ASSERT_FALSE(transfers.empty());
    const Time cycle = board.eeprom.write_cycle();
    // Cuts, each with the number of writes whose cycle has passed its half by then.
    std::vector<std::pair<Time, std::size_t>> cuts;
    std::size_t writes = 0;
    for (const Transfer& t : transfers) {
      if (op == Operation::Erase) {
        cuts.emplace_back((t.begin + t.end) / 2, writes);
      } else {
        Time from = t.begin;
        for (const Time end : t.bytes) {
          cuts.emplace_back((from + end) / 2, writes);
          from = end;
        }
      }
      if (t.written) {
        cuts.emplace_back(t.end + cycle / 4, writes);
        cuts.emplace_back(t.end + cycle * 3 / 4, writes + 1);
        ++writes;
      }
    }
    const std::vector<std::uint8_t> final_image = after_writes(transfers, writes);
    ASSERT_EQ(final_image, board.eeprom.contents());
    ASSERT_NE(final_image, baseline_);

    // A store's record, as each of its writes in turn leaves it: as it was, or unmarked, until
    // the last.
    const std::size_t target = op == Operation::StoreColour ? 1 : 0;
    const auto record_in = [target](const std::vector<std::uint8_t>& image) {
      Record r{};
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(target * kRecordBytes), kRecordBytes,
                  r.begin());
      return r;
    };
    const Record old = record_in(baseline_), neu = record_in(final_image);
    if (op != Operation::Erase) {
      for (std::size_t n = 0; n < writes; ++n) {
        const Record r = record_in(after_writes(transfers, n));
        EXPECT_TRUE(r == old || r[kMarkerByte] != kRecordMarker) << "marked after " << n << " of its writes";
      }
    }

    int kept_old = 0, unmarked = 0, kept_new = 0;
    for (const auto& [cut, committed] : cuts) {
      run(op, cut);
      start_up();  // starts normally
      const auto& now = board.eeprom.contents();
      const auto expected = after_writes(transfers, committed);
      for (std::size_t r = 0; r < now.size() / kRecordBytes; ++r) {
        const auto first = static_cast<std::ptrdiff_t>(r * kRecordBytes);
        ASSERT_TRUE(
            std::equal(now.begin() + first, now.begin() + first + kRecordBytes, expected.begin() + first))
            << "record " << r << " after a cut " << vboard::to_ms(cut) << " ms after the press, with "
            << committed << " of " << writes << " writes past the middle of their cycle";
      }
      const Record got = record_in(now);
      if (got == neu)
        ++kept_new;
      else if (got == old)
        ++kept_old;
      else if (got[kMarkerByte] != kRecordMarker)
        ++unmarked;
    }
    std::printf("%zu cuts: the %s %d times as it was, %d times unmarked, %d times new\n", cuts.size(),
                op == Operation::Erase ? "first record" : "record stored", kept_old, unmarked, kept_new);
    EXPECT_GT(kept_new, 0);  // the sweep saw both ends
    EXPECT_GT(kept_old, 0);
  }

  std::vector<std::uint8_t> baseline_;
};

TEST_F(PowerCut, WhiteStoreLeavesItsRecordOldOrUnmarkedUntilItsLastWrite) {
  sweep(Operation::StoreWhite);
}

TEST_F(PowerCut, ColourStoreLeavesItsRecordOldOrUnmarkedUntilItsLastWrite) {
  sweep(Operation::StoreColour);
}

TEST_F(PowerCut, EraseLeavesEveryPageOldOrErased) {
  sweep(Operation::Erase);  // each of the 14 pages: mid-transfer, a quarter and three quarters into its cycle
}

}  // namespace
}  // namespace test
