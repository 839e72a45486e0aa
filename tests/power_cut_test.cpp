// Power cuts swept across the operations that write the EEPROM, on the host build and on the
// image: the white store over a white, a colour store into an empty record and over a colour,
// and the erase. Each is run once to its end to learn its transactions; then, from the same
// start, the supply is cut in the middle of every byte it sends (the acknowledge polls apart:
// they fall in write cycles, which are cut anyway) and at the start, middle and end of every
// write cycle, and just after each. After each cut the EEPROM holds the writes whose cycles had
// ended, the bytes of the one in its cycle undefined (as the part leaves them) and nothing else
// changed; no record is marked over bytes it was not stored with, record 0 is the white only when
// it is a whole white; and the instrument starts again. Each sweep prints its tally.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "sim/machine.hpp"
#include "sim/screen.hpp"

namespace test {
namespace {

using vboard::Time;
using Record = std::array<std::uint8_t, kRecordSize>;

constexpr Time ms(double v) {
  return static_cast<Time>(v * vboard::kCyclesPerMs);
}
constexpr Time us(double v) {
  return static_cast<Time>(v * vboard::kCyclesPerUs);
}

constexpr char kImage[] = LPC1768_BUILD_DIR "/colorimeter.elf";

enum class Operation { WhiteStore, ColourIntoEmpty, ColourOver, Erase };
constexpr std::array<const char*, 4> kOperationNames = {"white_store", "colour_into_empty", "colour_over",
                                                        "erase"};

// The records before each run: a white (0.31, 0.33, 3150) in record 0; colours, each of its own
// bytes, in the other records (none in record 1 for the store into an empty record); for the
// erase only records 1..3, the rest of the first page, so that it reads every record but
// writes only that page and the spare bytes.
std::vector<std::uint8_t> baseline(Operation op) {
  std::vector<std::uint8_t> image(vboard::Eeprom::kPage * 256, 0xFF);
  for (std::size_t r = 0; r < static_cast<std::size_t>(kRecords); ++r) {
    const auto n = static_cast<std::uint8_t>(r);
    Record rec = {kRecordMarker, kKindColour,
                  0x00,          static_cast<std::uint8_t>(20 + n),
                  0x00,          static_cast<std::uint8_t>(30 + n),
                  0x00,          static_cast<std::uint8_t>(40 + n)};
    if (r == 0) rec = {kRecordMarker, kKindWhite, 0x00, 0x1F, 0x00, 0x21, 0x0C, 0x4E};
    if ((r == 1 && op == Operation::ColourIntoEmpty) || (r >= 4 && op == Operation::Erase)) rec.fill(kErased);
    std::copy(rec.begin(), rec.end(), image.begin() + static_cast<std::ptrdiff_t>(r * kRecordSize));
  }
  return image;
}

// One transaction of the reference run, relative to the press: its START, the end of each byte
// (polls have none counted) and its end; for a write its word address and data.
struct Transfer {
  Time begin = 0;
  std::vector<Time> bytes;
  Time end = 0;
  std::optional<std::vector<std::uint8_t>> written;  // a write with data
  bool poll = false;
};

struct Cut {
  Time at;
  std::size_t done;               // writes whose cycle had ended by then
  std::optional<std::size_t> in;  // the write whose cycle ran at the cut
};

// One sweep, or a share of it: every `shares`th cut from the `share`th on, so that each share
// spans the whole operation (before, during and after its writes). The image's sweeps run the
// image on the emulated core from power-up for every cut, a minute and more under the
// sanitizers: in shares, they run at once.
struct Sweep {
  bool on_image;
  Operation op;
  std::size_t share;
  std::size_t shares;
};

// The sweep as the test's name reads (GoogleTest would print the struct's bytes, padding too).
void PrintTo(const Sweep& s, std::ostream* os) {
  *os << (s.on_image ? "image, " : "host, ") << kOperationNames[static_cast<std::size_t>(s.op)] << ", share "
      << s.share + 1 << " of " << s.shares;
}

// Shares of the image's sweeps: the erase has three times the others' cuts (213 against 65 to 78).
constexpr std::size_t kImageShares = 4;
constexpr std::size_t kImageEraseShares = 8;

std::vector<Sweep> sweeps() {
  std::vector<Sweep> all;
  for (const bool on_image : {false, true})
    for (const Operation op :
         {Operation::WhiteStore, Operation::ColourIntoEmpty, Operation::ColourOver, Operation::Erase}) {
      const std::size_t shares = !on_image ? 1 : op == Operation::Erase ? kImageEraseShares : kImageShares;
      for (std::size_t share = 0; share < shares; ++share) all.push_back({on_image, op, share, shares});
    }
  return all;
}

class PowerCut : public ::testing::TestWithParam<Sweep> {
 protected:
  void SetUp() override {
    on_image_ = GetParam().on_image;
    op_ = GetParam().op;
    if (on_image_ && !std::filesystem::exists(kImage)) GTEST_SKIP() << IMAGE_MISSING;
    m_ = on_image_ ? std::make_unique<sim::Machine>(kImage) : std::make_unique<sim::Machine>();
    base_ = baseline(op_);
  }
  void TearDown() override {
    if (m_)
      for (const auto& p : m_->board().problems.list()) ADD_FAILURE() << "board reported: " << p;
  }

  vboard::Board& board() { return m_->board(); }
  void until(const std::string& text, Time limit) {
    ASSERT_TRUE(m_->run_until_screen([&](const sim::Screen& s) { return s.contains(text); }, limit))
        << "screen never showed \"" << text << "\"; it shows:\n"
        << sim::Screen(board().panel).dump();
  }
  void press(int button) {
    board().press(button);
    m_->run_for(ms(150));
    board().release(button);
    m_->run_for(ms(10));
  }
  void start_up() { until("REG_CTL= 000019", ms(10'000)); }
  // A measurement of `sample`, as the operator makes it (button 5).
  void measure(const vboard::ColourSensor::Counts& sample) {
    board().sensor.set_sample(sample);
    press(5);
    until("y =", ms(5000));
  }
  void measure_for_the_operation() {
    if (op_ == Operation::WhiteStore) measure({1224, 1030, 870, 3150});  // 0.35, 0.37
    if (op_ == Operation::ColourIntoEmpty || op_ == Operation::ColourOver) {
      measure({900, 1400, 500, 1500});
      press(2);
      until("Num Color = 0001", ms(1000));
    }
  }

  // From power-up with the baseline records: start-up, the measurement, then the operation's
  // press. With `cut`, the supply goes `cut` after the press; without, the operation runs to its
  // end and its transactions are kept.
  void run(std::optional<Time> cut) {
    if (!fresh_) {
      m_->power_cycle();
      start_up();
    }
    fresh_ = false;
    for (std::size_t a = 0; a < base_.size(); ++a) board().eeprom.poke(a, base_[a]);
    measure_for_the_operation();
    const int button = op_ == Operation::Erase ? 4 : 0;
    const Time hold = op_ == Operation::Erase ? ms(2300) : ms(150);
    const Time t0 = m_->now();
    if (!cut) {
      transfers_.clear();
      board().i2c0.on_transaction = [this, t0](const std::vector<vboard::TraceEvent>& ev) {
        using Kind = vboard::TraceEvent::Kind;
        Transfer t;
        t.begin = ev.front().when - t0;
        t.end = ev.back().when - t0;
        for (const auto& e : ev)
          if (e.kind == Kind::Address || e.kind == Kind::Data) t.bytes.push_back(e.when - t0);
        const bool to_eeprom_w = ev.size() > 1 && ev[1].byte == vboard::Eeprom::kAddress << 1;
        t.poll = to_eeprom_w && (ev.size() < 3 || ev[2].kind != Kind::Data);
        const bool read =
            std::any_of(ev.begin(), ev.end(), [](const auto& e) { return e.kind == Kind::RepeatedStart; });
        if (to_eeprom_w && !t.poll && !read) {
          t.written.emplace();
          for (std::size_t i = 2; i < ev.size() && ev[i].kind == Kind::Data; ++i)
            t.written->push_back(ev[i].byte);
        }
        transfers_.push_back(std::move(t));
      };
    }
    board().press(button);
    if (!cut) {
      m_->run_for(hold);
      board().release(button);
      until(op_ == Operation::Erase ? "Clear OK" : "Num Color =", ms(5000));
      m_->run_for(ms(100));
      board().i2c0.on_transaction = nullptr;
      return;
    }
    m_->run_until(t0 + std::min(*cut, hold));
    board().release(button);
    m_->run_until(t0 + *cut);
    m_->power_cycle();
  }

  [[nodiscard]] std::vector<const Transfer*> writes() const {
    std::vector<const Transfer*> w;
    for (const Transfer& t : transfers_)
      if (t.written && t.written->size() > 2) w.push_back(&t);
    return w;
  }
  // The baseline with the first `n` writes applied, and the addresses of write `n`.
  [[nodiscard]] std::vector<std::uint8_t> after_writes(std::size_t n,
                                                       std::vector<std::size_t>* next = nullptr) const {
    std::vector<std::uint8_t> image = base_;
    const auto w = writes();
    for (std::size_t i = 0; i <= n && i < w.size(); ++i) {
      const auto& d = *w[i]->written;
      const std::size_t addr = std::size_t{d[0]} << 8 | d[1];
      const std::size_t page = addr - addr % vboard::Eeprom::kPage;
      for (std::size_t k = 2; k < d.size(); ++k) {
        const std::size_t a = page + (addr + k - 2) % vboard::Eeprom::kPage;
        if (i < n)
          image[a] = d[k];
        else if (next != nullptr)
          next->push_back(a);
      }
    }
    return image;
  }

  [[nodiscard]] static Record record_in(const std::vector<std::uint8_t>& image, std::size_t r) {
    Record rec{};
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(r * kRecordSize), kRecordSize, rec.begin());
    return rec;
  }

  // What the operator sees with record 0 unmarked over a white's kind byte: no white, for a
  // colour store and for the identification.
  void expect_no_white() {
    SCOPED_TRACE("record 0 unmarked with the white's kind byte");
    measure({900, 1400, 500, 1500});
    press(2);
    until("Num Color = 0001", ms(1000));
    press(0);
    until("NO White", ms(2000));
    press(1);
    until("Find I2C Memory", ms(2000));
    until("NO White", ms(5000));
  }

  bool fresh_ = false;  // just started after a cut, with nothing done since: as good as a new start
  bool on_image_ = false;
  Operation op_ = Operation::WhiteStore;
  std::unique_ptr<sim::Machine> m_;
  std::vector<std::uint8_t> base_;
  std::vector<Transfer> transfers_;
};

TEST_P(PowerCut, LeavesEveryRecordAsItWasOrAsStoredAndNoRecordFalse) {
  run(std::nullopt);
  const auto w = writes();
  ASSERT_FALSE(w.empty());
  const Time cycle = board().eeprom.write_cycle();
  const std::vector<std::uint8_t> final_image = after_writes(w.size());
  ASSERT_EQ(
      std::vector<std::uint8_t>(board().eeprom.contents().begin(), board().eeprom.contents().begin() + 512),
      std::vector<std::uint8_t>(final_image.begin(), final_image.begin() + 512));

  // The cuts, each with what had been written by then.
  std::vector<Cut> cuts;
  std::size_t written = 0;
  for (const Transfer& t : transfers_) {
    if (t.poll) continue;
    // Every byte of a record's writes and of a store's reads; the middle of the erase's reads and
    // of its writes of the spare bytes: nothing is torn before a STOP.
    const bool each_byte = op_ != Operation::Erase ||
                           (t.written && ((*t.written)[0] << 8 | (*t.written)[1]) < kRecords * kRecordSize);
    Time from = t.begin;
    for (const Time end : t.bytes) {
      if (each_byte) cuts.push_back({(from + end) / 2, written, std::nullopt});
      from = end;
    }
    if (!each_byte) cuts.push_back({(t.begin + t.end) / 2, written, std::nullopt});
    if (t.written && t.written->size() > 2) {
      for (const double share : {0.0, 0.5, 1.0})
        cuts.push_back({t.end + us(1) + static_cast<Time>(share * static_cast<double>(cycle - us(2))),
                        written, written});
      cuts.push_back({t.end + cycle + us(100), written + 1, std::nullopt});
      ++written;
    }
  }

  // The store's target; the erase is watched at record 0.
  const std::size_t target = op_ == Operation::ColourIntoEmpty || op_ == Operation::ColourOver ? 1 : 0;
  const Record old = record_in(base_, target), neu = record_in(final_image, target);
  int kept_old = 0, unmarked = 0, kept_new = 0, torn_cuts = 0;
  bool no_white_seen = false;
  std::size_t swept = 0;
  for (std::size_t i = GetParam().share; i < cuts.size(); i += GetParam().shares) {
    const Cut& cut = cuts[i];
    ++swept;
    run(cut.at);
    const std::string where = std::string(on_image_ ? "image" : "host") + ", cut " +
                              std::to_string(vboard::to_ms(cut.at)) + " ms after the press, " +
                              std::to_string(cut.done) + " writes done";
    std::vector<std::size_t> torn;
    const auto expected = after_writes(cut.done, cut.in ? &torn : nullptr);
    ASSERT_EQ(board().eeprom.torn(), torn) << where;
    torn_cuts += torn.empty() ? 0 : 1;
    const auto& now = board().eeprom.contents();
    for (std::size_t a = 0; a < expected.size(); ++a) {
      if (std::find(torn.begin(), torn.end(), a) != torn.end()) continue;
      ASSERT_EQ(now[a], expected[a]) << "byte " << a << ", " << where;
    }
    // No record is marked over bytes it was not stored with; record 0 is a white only whole.
    for (std::size_t r = 0; r < static_cast<std::size_t>(kRecords); ++r) {
      const Record got = record_in(now, r);
      if (got[kMarkerByte] != kRecordMarker) continue;
      ASSERT_TRUE(got == record_in(base_, r) || got == record_in(final_image, r))
          << "record " << r << " marked over other bytes, " << where;
    }
    const Record got = record_in(now, target);
    if (got == neu)
      ++kept_new;
    else if (got == old)
      ++kept_old;
    else
      ++unmarked;
    start_up();  // starts normally
    fresh_ = true;
    if (op_ == Operation::WhiteStore && !no_white_seen && got[kMarkerByte] != kRecordMarker &&
        got[kKindByte] == kKindWhite) {
      no_white_seen = true;
      fresh_ = false;
      expect_no_white();
    }
  }
  if (op_ == Operation::WhiteStore) {
    EXPECT_TRUE(no_white_seen) << "no cut left record 0 unmarked as a white";
  }

  // The window in which the target is neither as it was nor as stored (for a record that was
  // empty, unmarked is as it was): from the STOP of the first write to the record to the end of
  // the cycle of the last.
  std::optional<Time> from;
  Time to = 0;
  for (const Transfer* t : w) {
    const auto& d = *t->written;
    const std::size_t addr = std::size_t{d[0]} << 8 | d[1];
    if (addr / kRecordSize != target) continue;
    if (!from) from = t->end;
    to = t->end + cycle;
  }
  ASSERT_TRUE(from.has_value());
  std::printf(
      "%s, %s: %zu of %zu cuts (%d in a write cycle): record %zu %d times as it was, %d times unmarked, "
      "%d times as stored; %zu writes; neither old nor new for %.1f ms\n",
      on_image_ ? "image" : "host", kOperationNames[static_cast<std::size_t>(op_)], swept, cuts.size(),
      torn_cuts, target, kept_old, unmarked, kept_new, w.size(), vboard::to_ms(to - *from));
  EXPECT_GT(kept_new, 0);  // the sweep saw both ends
  EXPECT_GT(kept_old, 0);
  if (op_ != Operation::Erase) {
    // The writes of one store follow each other as soon as the part is ready: three write
    // cycles, the two short writes between them and the answered poll after each.
    EXPECT_LE(to - *from, 3 * cycle + ms(4));
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, PowerCut, ::testing::ValuesIn(sweeps()), [](const auto& p) {
  std::string name = std::string(p.param.on_image ? "image_" : "host_") +
                     kOperationNames[static_cast<std::size_t>(p.param.op)];
  if (p.param.shares > 1)
    name += "_" + std::to_string(p.param.share + 1) + "_of_" + std::to_string(p.param.shares);
  return name;
});

}  // namespace
}  // namespace test
