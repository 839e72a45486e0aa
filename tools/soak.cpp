// Soak: drives the instrument on the virtual board with random button presses of random
// lengths, overlapping presses, erase-length holds, random samples, device unplugs in the middle
// of operations and power cycles, and checks every step against an oracle:
//   - every EEPROM write is one the served events may make: a store writes the selected record
//     with the values the screen showed, an erase writes 0x30 over the record area, and only
//     after an erase-length hold; every other byte stays identical; a power cut leaves each
//     record as the writes before it left it, a store's record unmarked until its last write;
//   - a step with a failed transfer ends on the bus-error screen, never on a success screen;
//   - after a power cycle the instrument reaches its initialised screen, and no step hangs;
//   - the board reports no misuse.
// The same seed gives the same run. Exit status 0 without findings, 1 with, 2 for bad options.
//
//   soak [--seed N] [--minutes M] [--no-unplug] [--measure-first] [--image ELF] [--verbose]
// --no-unplug leaves the devices plugged in; --measure-first measures (button 5) before anything
// else after each start-up, so that no store comes before the first measurement; --image runs
// the LPC1768 image on the emulated core instead of the host build. The EEPROM's checks are the
// oracle's (eeprom_oracle.hpp); this file drives the instrument and keeps what was served.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "eeprom_oracle.hpp"
#include "sim/machine.hpp"
#include "sim/screen.hpp"
#include "sim/shown.hpp"

namespace {

using vboard::Time;
constexpr Time kMs = vboard::kCyclesPerMs;

struct Options {
  std::uint64_t seed = 1;
  double minutes = 10;
  bool unplug = true;
  bool measure_first = false;  // a measurement before anything else after each start-up
  bool verbose = false;
  std::string image;  // the LPC1768 image's ELF file; empty: the host build
};

// What the last finished measurement screen showed; only known while nothing has measured since.
struct Shown {
  bool valid = false;  // false: the screen showed "----" for x and y
  double x = 0, y = 0;
  long clear = 0;
};

struct Transfer {
  std::vector<vboard::TraceEvent> events;
  std::int32_t selected;  // num_Color when it ended
};

class Soak {
 public:
  explicit Soak(const Options& o)
      : opt_(o),
        rng_(o.seed),
        m_(o.image.empty() ? std::make_unique<sim::Machine>() : std::make_unique<sim::Machine>(o.image)),
        board_(m_->board()) {
    board_.sensor.set_sample({1224, 1030, 870, 3150});  // a white tile to begin with
    board_.i2c0.on_transaction = [this](const std::vector<vboard::TraceEvent>& ev) {
      transfers_.push_back({ev, static_cast<std::int32_t>(m_->global("num_Color").value_or(0))});
      last_transfer_ = ev.back().when;
    };
  }
  ~Soak() { board_.i2c0.on_transaction = nullptr; }
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  int run() {
    const auto start = std::chrono::steady_clock::now();
    const Time end = static_cast<Time>(opt_.minutes * 60.0 * vboard::kCyclesPerSecond);
    if (!start_up("power-up")) return report(start);
    while (m_->now() < end) step();
    return report(start);
  }

 private:
  // Uniform in lo..hi; the same sequence on every platform for a seed.
  Time pick(Time lo, Time hi) { return lo + rng_() % (hi - lo + 1); }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }

  void finding(const std::string& what) {
    ++findings_;
    std::printf("finding at %.3f s (step %lu): %s\n",
                static_cast<double>(m_->now()) / vboard::kCyclesPerSecond, steps_, what.c_str());
    std::printf("  screen:\n%s", sim::Screen(board_.panel).dump().c_str());
  }

  [[nodiscard]] sim::Screen screen() const { return sim::Screen(board_.panel); }

  // After a power cycle: the version screen, then the finished sensor initialisation.
  bool start_up(const char* after) {
    const bool ok =
        m_->run_until_screen([](const sim::Screen& s) { return sim::shown(s).page == sim::Page::Version; },
                             2000 * kMs) &&
        m_->run_until_screen([](const sim::Screen& s) { return sim::shown(s).initialised; }, 10'000 * kMs);
    if (!ok) finding(std::string("no initialised screen after ") + after);
    shown_.reset();
    none_since_start_ = true;
    return ok;
  }

  void power_cycle(const char* why) {
    ++power_cycles_;
    for (int b = 0; b < 6; ++b) board_.release(b);
    board_.sensor.faults.absent = false;
    board_.eeprom.faults.absent = false;
    m_->power_cycle();
    if (!start_up(why)) {
      m_->power_cycle();  // try once more so that the run goes on
      start_up(why);
    }
  }

  void hold_for(int button, Time t) {
    board_.press(button);
    m_->run_for(t);
    board_.release(button);
    note_press(button, t);
  }
  void note_press(int button, Time t) {
    if (button == 0) store_pressed_ = true;
    if (button == 1 || button == 5) measured_ = true;
    if (button == 4 && t >= 2100 * kMs) erase_held_ = true;
    ++events_;
  }

  // Runs until the instrument is idle: no event waiting, no transfer or write cycle under way,
  // the panel left alone for 300 ms. False when it is still busy after 30 s.
  bool settle() {
    std::uint64_t gen = board_.panel.generation();
    Time quiet_since = m_->now();
    return m_->run_until(
        [&] {
          bool waiting = false;
          for (const char* flag :
               {"flagn_kn0", "flagn_kn1", "flagn_kn2", "flagn_kn3", "flagn_kn4", "flagn_kn5"})
            waiting = waiting || m_->global(flag).value_or(0) != 0;
          if (board_.panel.generation() != gen || waiting || board_.eeprom.busy() ||
              last_transfer_ > quiet_since) {
            gen = board_.panel.generation();
            quiet_since = m_->now();
          }
          return m_->now() - quiet_since >= 300 * kMs;
        },
        30'000 * kMs, 10 * kMs);
  }

  void step() {
    ++steps_;
    const std::vector<std::uint8_t> before = board_.eeprom.contents();
    transfers_.clear();
    store_pressed_ = erase_held_ = measured_ = false;
    bool cut = false;
    const unsigned kind = static_cast<unsigned>(rng_() % 100);
    if (opt_.measure_first && none_since_start_) {
      hold_for(5, 150 * kMs);
    } else if (kind < 35) {  // a press of a random length: short ones do not register
      const int b = static_cast<int>(pick(0, 5));
      hold_for(b, b == 4 ? pick(20, 1500) * kMs : pick(20, 400) * kMs);
    } else if (kind < 42) {  // an erase-length hold
      hold_for(4, pick(2100, 3000) * kMs);
    } else if (kind < 55) {  // overlapping presses
      const int a = static_cast<int>(pick(0, 5)), b = static_cast<int>(pick(0, 5));
      const Time ta = pick(10, 300) * kMs, tb = pick(10, 300) * kMs, gap = pick(0, 200) * kMs;
      board_.press(a);
      m_->run_for(gap);
      board_.press(b);
      m_->run_for(ta);
      board_.release(a);
      m_->run_for(tb);
      board_.release(b);
      note_press(a, gap + ta);
      note_press(b, ta + tb);
    } else if (kind < 68) {  // a new sample before the sensor, now and then a dark one
      if (chance(10))
        board_.sensor.set_sample({0, 0, 0, 0});
      else
        board_.sensor.set_sample(
            {static_cast<std::uint16_t>(pick(50, 60000)), static_cast<std::uint16_t>(pick(50, 60000)),
             static_cast<std::uint16_t>(pick(50, 60000)), static_cast<std::uint16_t>(pick(500, 65000))});
      ++events_;
    } else if (kind < 78 && opt_.unplug) {  // a device unplugged in the middle of an operation
      const std::array<int, 4> ops = {0, 1, 4, 5};
      const int b = ops[pick(0, 3)];
      board_.press(b);
      const Time hold = b == 4 ? 2300 * kMs : 150 * kMs;
      const Time at = pick(0, b == 4 ? 5000 : 1500) * kMs;
      vboard::I2cTarget& dev = chance(50) ? static_cast<vboard::I2cTarget&>(board_.sensor) : board_.eeprom;
      m_->run_for(std::min(at, hold));
      if (at >= hold) {
        board_.release(b);
        m_->run_for(at - hold);
      }
      dev.faults.absent = true;
      ++unplugs_;
      m_->run_for(pick(1, 1500) * kMs);
      dev.faults.absent = false;
      board_.release(b);
      note_press(b, hold);
      ++events_;
    } else if (kind < 86) {  // a power cycle at a random moment, often in an operation
      const std::array<int, 4> ops = {0, 1, 4, 5};
      const int b = ops[pick(0, 3)];
      const Time hold = b == 4 ? 2300 * kMs : 150 * kMs;
      board_.press(b);
      const Time at = pick(0, b == 4 ? 5500 : 1500) * kMs;
      m_->run_for(std::min(at, hold));
      board_.release(b);
      if (at > hold) m_->run_for(at - hold);
      note_press(b, std::min(at, hold));
      check_writes(before);
      power_cycle("a power cycle");
      cut = true;
      ++events_;
    } else {  // idle
      m_->run_for(pick(10, 3000) * kMs);
    }
    if (!cut && !settle()) {
      finding("still busy 30 s after the step (hang)");
      power_cycle("a hang");
      cut = true;
    }
    if (!cut) check_writes(before);
    check_eeprom(before, cut);
    check_outcome(cut);
    for (const auto& p : board_.problems.list()) finding("board reported: " + p);
    board_.problems.clear();
    board_.i2c0.clear_trace();
    board_.gpio.clear_log();
    if (opt_.verbose)
      std::printf("step %lu at %.1f s, kind %u: %s | %s\n", steps_,
                  static_cast<double>(m_->now()) / vboard::kCyclesPerSecond, kind, screen().line(0).c_str(),
                  screen().line(5).c_str());
  }

  // Each write the firmware made is one the served events allow, with the right values. A store
  // writes the selected record: its marker taken away (when it held one), its bytes 1..7, its
  // marker; the erase each record's marker taken away and its seven bytes 0x30, and the spare
  // bytes likewise.
  void check_writes(const std::vector<std::uint8_t>& before) {
    using eeprom_oracle::WriteKind;
    for (const Transfer& t : transfers_) {
      const auto w = eeprom_oracle::write_in(t.events);
      if (!w) continue;
      char where[64];
      std::snprintf(where, sizeof where, "%zu bytes at 0x%04zX", w->data.size(), w->address);
      const WriteKind kind = eeprom_oracle::kind_of(*w);
      const bool erasing = std::all_of(w->data.begin(), w->data.end(), [](auto b) { return b == kErased; }) &&
                           erase_held_ && kind != WriteKind::Unexpected;
      if (const std::string bad = eeprom_oracle::wrong_bytes(*w, kind); !bad.empty())
        finding((erasing ? "erase wrote " : "store wrote ") + bad + " in " + where);
      if (kind == WriteKind::Unexpected) {
        finding(std::string("unexpected EEPROM write of ") + where);
      } else if (erasing) {
        if (!erase_held_) finding(std::string("EEPROM write of ") + where + " without an erase-length hold");
      } else {
        if (!store_pressed_) finding(std::string("EEPROM write of ") + where + " without a store");
        if (eeprom_oracle::record_of(*w) != static_cast<std::size_t>(t.selected))
          finding(std::string("store wrote ") + where + ", not the selected record " +
                  std::to_string(t.selected));
        if (kind == WriteKind::AfterMarker) {
          ++stores_;
          check_record_values(before, *w);
        }
      }
    }
  }

  // A store writes what the screen showed: x, y, and the clear count (white) or its ratio to
  // the white reference's (colour).
  void check_record_values(const std::vector<std::uint8_t>& before, const eeprom_oracle::Write& w) {
    if (!measured_ && none_since_start_) {
      finding("store with no measurement since start-up wrote a record");
      return;
    }
    if (!shown_ || measured_) return;  // no finished measurement screen to compare with
    // A result without chromaticity (a dark sample: "----") is refused, so never written.
    if (!shown_->valid) {
      finding("store of a dark sample (x, y shown as ----) wrote a record");
      return;
    }
    const bool white = w.address == kKindByte;
    const long white_clear = static_cast<long>(get_field(before, kCField));
    std::string bad =
        eeprom_oracle::wrong_fields(w.data, white, {shown_->x, shown_->y, shown_->clear}, white_clear);
    if (!white && !holds_white(before))  // record 0 marked, of the white's kind
      bad += " (stored without a white reference)";
    if (!bad.empty()) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "store at 0x%04zX wrote wrong%s: screen showed x %.2f y %.2f clear %ld", w.address,
                    bad.c_str(), shown_->x, shown_->y, shown_->clear);
      finding(text);
    }
  }

  // Bytes no write reached are unchanged; each record written is as the writes made so far left
  // it (a power cut may stop a write cycle, and a store's writes follow each other); a record
  // reached by a failed transfer may be anything (the screen must then say so, see
  // check_outcome).
  void check_eeprom(const std::vector<std::uint8_t>& before, bool cut) {
    std::vector<eeprom_oracle::Write> writes;
    for (const Transfer& t : transfers_)
      if (auto w = eeprom_oracle::write_in(t.events)) writes.push_back(std::move(*w));
    for (const std::string& what :
         eeprom_oracle::records_not_as_written(before, writes, board_.eeprom.contents(), cut))
      finding(what);
  }

  // A failed transfer ends on the bus-error screen; that screen halts the instrument until a
  // power cycle. Otherwise the last measurement screen, if showing, is what a store will write.
  void check_outcome(bool cut) {
    const sim::Shown s = sim::shown(screen());
    const bool error_screen = s.page == sim::Page::BusError;
    // An acknowledge poll the EEPROM refused during its write cycle is no failure once a later
    // poll is answered: the firmware polls until then.
    bool any_failed = false, answered = false;
    for (auto t = transfers_.rbegin(); t != transfers_.rend(); ++t) {
      const auto poll = eeprom_oracle::poll_in(t->events);
      if (poll == eeprom_oracle::Poll::Answered) answered = true;
      if (poll == eeprom_oracle::Poll::Refused && answered) continue;
      if (poll == eeprom_oracle::Poll::None) answered = false;
      any_failed = any_failed || eeprom_oracle::failed(t->events);
    }
    if (cut) return;
    if (any_failed && !error_screen) finding("a transfer failed, yet the screen shows no error");
    if (error_screen) {
      ++error_screens_;
      power_cycle("the bus-error screen");
      return;
    }
    if (s.result && !any_failed) {
      Shown v;
      v.valid = s.result->x && s.result->y;
      v.x = v.valid ? *s.result->x / 100.0 : 0;
      v.y = v.valid ? *s.result->y / 100.0 : 0;
      v.clear = static_cast<long>(s.result->clear);
      shown_ = v;
    } else if (measured_) {
      shown_.reset();
    }
    if (measured_) none_since_start_ = false;
  }

  int report(std::chrono::steady_clock::time_point start) {
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "soak seed %llu: %.1f s of virtual time in %.1f s, %lu steps, %lu events (%lu unplugs, %lu power "
        "cycles, %lu bus-error screens, %lu stores checked), %lu findings\n",
        static_cast<unsigned long long>(opt_.seed), static_cast<double>(m_->now()) / vboard::kCyclesPerSecond,
        host, steps_, events_, unplugs_, power_cycles_, error_screens_, stores_, findings_);
    return findings_ == 0 ? 0 : 1;
  }

  Options opt_;
  std::mt19937_64 rng_;
  std::unique_ptr<sim::Machine> m_;  // the host build, or the image with --image
  vboard::Board& board_;
  std::vector<Transfer> transfers_;
  Time last_transfer_ = 0;
  std::optional<Shown> shown_;
  bool store_pressed_ = false, erase_held_ = false, measured_ = false;
  bool none_since_start_ = true;  // no measurement since the last start-up
  unsigned long steps_ = 0, events_ = 0, findings_ = 0;
  unsigned long unplugs_ = 0, power_cycles_ = 0, error_screens_ = 0, stores_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    char* end = nullptr;
    if (a == "--seed" && has_value) {
      o.seed = std::strtoull(argv[++i], &end, 10);
    } else if (a == "--minutes" && has_value) {
      o.minutes = std::strtod(argv[++i], &end);
      if (!(o.minutes > 0) || o.minutes > 1e6) end = nullptr;
    } else if (a == "--no-unplug") {
      o.unplug = false;
      continue;
    } else if (a == "--measure-first") {
      o.measure_first = true;
      continue;
    } else if (a == "--image" && has_value) {
      o.image = argv[++i];
      continue;
    } else if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (end == nullptr || *end != '\0') {
      std::fprintf(
          stderr,
          "usage: soak [--seed N] [--minutes M] [--no-unplug] [--measure-first] [--image ELF] [--verbose]\n");
      return 2;
    }
  }
  try {
    Soak soak(o);
    return soak.run();
  } catch (const sim::ImageFault& e) {  // the image stopped, or did not load
    std::printf("finding: the image stopped: %s\n", e.what());
    return 1;
  }
}
