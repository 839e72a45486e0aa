/*
 * Turns line changes that may be reported out of time order into VCD text whose timestamps never
 * go backwards. The hooks work out edge times from bus events, frames and pin changes and hand
 * them to put(), which holds them. Once enough have gathered, flush() sorts them, merges those of
 * one instant and writes what differs from level_, the levels already in the file. The constructor
 * writes the header and starting levels directly, and close() empties the held changes and ends
 * the file. Signals are plain indices into one table that gives each its name, group and pin.
 */
#include "vcd.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "board.hpp"

namespace vboard {

namespace {

struct Line {
  const char* name;
  Vcd::Group group;
  PinRef pin;  // port 5: not a GPIO pin
};
constexpr PinRef kNoPin = {5, 0};

// These values index kLines, so they must match its first four entries. The remaining lines are
// found by searching the table for their pin.
enum Signal : unsigned { kScl, kSda, kSck, kMosi };

constexpr std::array<Line, 22> kLines = {{
    {"scl", Vcd::kI2c, kNoPin},
    {"sda", Vcd::kI2c, kNoPin},
    {"sck", Vcd::kSpi, kNoPin},
    {"mosi", Vcd::kSpi, kNoPin},
    {"cs", Vcd::kSpi, kPanelCsPin},
    {"dc", Vcd::kSpi, kPanelDcPin},
    {"reset", Vcd::kSpi, kPanelResetPin},
    {"buzzer", Vcd::kGpio, kBuzzerPin},
    {"led0", Vcd::kGpio, kLedPins[0]},
    {"led1", Vcd::kGpio, kLedPins[1]},
    {"led2", Vcd::kGpio, kLedPins[2]},
    {"led3", Vcd::kGpio, kLedPins[3]},
    {"led4", Vcd::kGpio, kLedPins[4]},
    {"led5", Vcd::kGpio, kLedPins[5]},
    {"led6", Vcd::kGpio, kLedPins[6]},
    {"led7", Vcd::kGpio, kLedPins[7]},
    {"button0", Vcd::kGpio, kButtonPins[0]},
    {"button1", Vcd::kGpio, kButtonPins[1]},
    {"button2", Vcd::kGpio, kButtonPins[2]},
    {"button3", Vcd::kGpio, kButtonPins[3]},
    {"button4", Vcd::kGpio, kButtonPins[4]},
    {"button5", Vcd::kGpio, kButtonPins[5]},
}};

constexpr std::array<std::pair<Vcd::Group, const char*>, 3> kGroupNames = {
    {{Vcd::kI2c, "i2c"}, {Vcd::kSpi, "spi"}, {Vcd::kGpio, "gpio"}}};

// One printable character per line, '!' onwards.
char code(unsigned signal) {
  // Signal 0 becomes '!' and signal 21, the last in the table, becomes '6'.
  return static_cast<char>('!' + signal);
}

}  // namespace

// Each name adds its bit, so "spi,gpio" gives 2 | 4 = 6 and a repeated name changes nothing. An
// empty list gives nullopt, and so does "i2c,,spi", because the empty name matches no entry.
std::optional<unsigned> Vcd::parse_groups(std::string_view list) {
  unsigned groups = 0;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    const auto* g = std::find_if(kGroupNames.begin(), kGroupNames.end(),
                                 [&](const auto& entry) { return name == entry.second; });
    if (g == kGroupNames.end()) return std::nullopt;
    groups |= g->first;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    if (list.empty()) return std::nullopt;  // a trailing comma
  }
  if (groups == 0) return std::nullopt;
  return groups;
}

// Level 2 in level_ means not yet written: it differs from both 0 and 1.
Vcd::Vcd(Board& board, std::FILE* file, unsigned groups)
    : board_(board),
      file_(file),
      groups_(groups),
      level_(kLines.size(), 2),
      scl_(!board.i2c0.holding_bus()),  // the controller holds SCL low between a transaction's steps
      sda_(true) {
  // The buffer has to be set before anything else is done with the stream.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  const Time now = board_.now();
  std::fprintf(file_,
               "$comment colorimeter virtual board, capture from %.3f ms $end\n"
               "$version colorimeter-sim $end\n$timescale 10ns $end\n$scope module board $end\n",
               to_ms(now));
  for (const auto& [group, name] : kGroupNames) {
    if ((groups_ & group) == 0) continue;
    std::fprintf(file_, "$scope module %s $end\n", name);
    for (unsigned s = 0; s < kLines.size(); ++s)
      if (kLines[s].group == group) std::fprintf(file_, "$var wire 1 %c %s $end\n", code(s), kLines[s].name);
    std::fprintf(file_, "$upscope $end\n");
  }
  std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
  // last_time_ already equals now here, yet the first timestamp is still written because stamped_
  // is false.
  last_time_ = written_until_ = i2c_end_ = now;
  write_time(now);
  std::fputs("$dumpvars\n", file_);
  write_value(kScl, scl_);
  write_value(kSda, sda_);
  write_value(kSck, false);
  write_value(kMosi, false);
  for (unsigned s = 0; s < kLines.size(); ++s)
    if (kLines[s].pin.port != kNoPin.port)
      write_value(s, board_.gpio.level(kLines[s].pin.port, kLines[s].pin.bit));
  std::fputs("$end\n", file_);
}

Vcd::~Vcd() {
  close();
}

bool Vcd::close() {
  if (file_ == nullptr) return true;
  // An SPI frame is held with edges that may lie ahead of the board's clock, so this can move
  // last_time_ past now; hence the maximum taken for the closing timestamp.
  flush(kNever);
  // A closing timestamp, so that readers see the last changes last for a while.
  write_time(std::max(board_.now(), last_time_ + 1));
  if (late_ > 0)
    board_.problems.report("VCD capture: " + std::to_string(late_) + " line changes reported more than " +
                           std::to_string(kLateLimit / kCyclesPerMs) + " ms late");
  // The error flag must be read before fclose ends the stream. The close comes first in the next
  // expression, so it happens even after a failed write, and the null left in file_ makes a second
  // call, such as the destructor's, return true.
  const bool ok = std::ferror(file_) == 0;
  return std::fclose(std::exchange(file_, nullptr)) == 0 && ok;
}

void Vcd::put(Time when, unsigned signal, bool level) {
  if ((groups_ & kLines[signal].group) == 0) return;
  held_.push_back({when, seq_++, static_cast<std::uint8_t>(signal), static_cast<std::uint8_t>(level)});
}

// After each report: what no model can still report a change before goes into the file.
void Vcd::maybe_flush() {
  if (held_.size() < flush_at_) return;
  const Time now = board_.now();
  // An I2C step is drawn when its event arrives, with edges dated back towards the step's start,
  // so the horizon also stays at or before busy_since(). The first test keeps the unsigned
  // subtraction from wrapping during the first 10 ms.
  flush(std::min(now > kLateLimit ? now - kLateLimit : 0, board_.i2c0.busy_since()));
  // What is still held is recent: look again once as much again has come.
  flush_at_ = std::max(Vcd::kFlushAt, 2 * held_.size());
}

void Vcd::flush(Time horizon) {
  std::sort(held_.begin(), held_.end(), [](const Change& a, const Change& b) {
    return a.when != b.when ? a.when < b.when : a.seq < b.seq;
  });
  std::size_t i = 0;
  std::array<int, kLines.size()> at_instant{};
  while (i < held_.size() && held_[i].when < horizon) {
    Time when = held_[i].when;
    // Time before written_until_ is closed, so a late change is moved up to that point instead of
    // sending the file backwards.
    if (when < written_until_) {
      ++late_;
      when = written_until_;
    }
    // The lines' final levels at this instant; a line set twice at one instant changes once.
    at_instant.fill(-1);
    std::size_t j = i;
    // Sorting by seq lets the last report win: SDA set to 0 and then 1 at cycle 100 leaves 1, and
    // nothing is written if the file already shows 1.
    for (; j < held_.size() && held_[j].when == held_[i].when; ++j)
      at_instant[held_[j].signal] = held_[j].level;
    bool stamped = false;
    for (unsigned s = 0; s < kLines.size(); ++s) {
      if (at_instant[s] < 0 || at_instant[s] == level_[s]) continue;
      if (!stamped) write_time(when);
      stamped = true;
      write_value(s, at_instant[s] != 0);
    }
    i = j;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
  // kNever means everything, not a real time, so it is not recorded as the written limit.
  if (horizon != kNever && horizon > written_until_) written_until_ = horizon;
}

void Vcd::write_time(Time t) {
  if (stamped_ && t <= last_time_) return;  // changes at the latest instant join it
  stamped_ = true;
  text_[0] = '#';
  const auto r = std::to_chars(text_.data() + 1, text_.data() + text_.size() - 1, t);
  *r.ptr = '\n';
  std::fwrite(text_.data(), 1, static_cast<std::size_t>(r.ptr + 1 - text_.data()), file_);
  last_time_ = t;
}

void Vcd::write_value(unsigned signal, bool level) {
  if ((groups_ & kLines[signal].group) == 0) return;
  const char line[3] = {level ? '1' : '0', code(signal), '\n'};
  std::fwrite(line, 1, sizeof line, file_);
  level_[signal] = level ? 1 : 0;
}

void Vcd::i2c_event(const TraceEvent& event, Time step_began, Time scl_high, Time scl_low) {
  if ((groups_ & kI2c) == 0) return;
  using Kind = TraceEvent::Kind;
  // Steps never overlap: one that claims to begin before the previous end starts at that end.
  // Edges are then clamped to this step's end, so a step shorter than its nominal timing squeezes
  // them together there.
  const Time s = std::max(step_began, i2c_end_);
  const Time end = std::max(event.when, s);
  const Time length = end - s;
  const Time bit = scl_high + scl_low;
  auto scl = [&](Time t, bool level) {
    put(std::min(t, end), kScl, level);
    scl_ = level;
  };
  auto sda = [&](Time t, bool level) {
    put(std::min(t, end), kSda, level);
    sda_ = level;
  };
  switch (event.kind) {
    case Kind::Start:
      sda(s + length / 2, false);
      scl(end, false);
      break;
    case Kind::RepeatedStart:
      sda(s + scl_low / 2, true);
      scl(s + scl_low, true);
      sda(s + scl_low + scl_high / 2, false);
      scl(end, false);
      break;
    case Kind::Address:
    case Kind::Data: {
      // With 500 cycles low and 500 high, a byte starting at 0 sets its first bit at 250, raises
      // SCL at 500 and drops it at 1000; the ninth fall is at 9000 and SDA is let go at 9062.
      for (unsigned i = 0; i < 9; ++i) {
        const Time base = s + i * bit;
        const bool level = i < 8 ? (event.byte >> (7 - i) & 1) != 0 : !event.ack;
        sda(base + scl_low / 2, level);
        scl(base + scl_low, true);
        scl(base + bit, false);
      }
      // The acknowledging side lets go of SDA shortly after the ninth clock.
      if (!sda_) {
        // This goes straight to put() because the sda helper would clamp it to the step's end.
        put(end + scl_low / 8, kSda, true);
        sda_ = true;
      }
      break;
    }
    case Kind::Stop:
      sda(s + length / 4, false);
      scl(s + length / 2, true);
      sda(end, true);
      break;
  }
  i2c_end_ = end;
  i2c_low_ = scl_low;
  maybe_flush();
}

void Vcd::i2c_release(Time when) {
  if ((groups_ & kI2c) == 0) return;
  const Time t = std::max(when, i2c_end_);
  // SCL first: a transaction cut short ends with what the wire shows as a STOP.
  if (!scl_) put(t, kScl, true);
  // At least one cycle must separate the two edges, or flush() would merge them into one instant
  // and no STOP would show. i2c_low_ is 0 until a step has been drawn. After a normal STOP both
  // lines are already high and nothing is added.
  if (!sda_) put(t + std::max<Time>(i2c_low_ / 8, 1), kSda, true);
  scl_ = sda_ = true;
  i2c_end_ = t;
  maybe_flush();
}

void Vcd::spi_frame(Time start, std::uint16_t data, unsigned bits, double cycles_per_bit) {
  if ((groups_ & kSpi) == 0) return;
  // Each offset is rounded from the frame's start, so errors do not add up: at 2.5 cycles a bit,
  // SCK rises at 1 and 4 and falls at 3 and 5.
  auto at = [&](double bits_in) { return start + static_cast<Time>(std::llround(bits_in * cycles_per_bit)); };
  for (unsigned i = 0; i < bits; ++i) {
    const bool level = (data >> (bits - 1 - i) & 1) != 0;
    if (level != mosi_) put(at(i), kMosi, level);
    mosi_ = level;
    put(at(i + 0.5), kSck, true);
    put(at(i + 1.0), kSck, false);
  }
  maybe_flush();
}

void Vcd::pin(Time when, unsigned port, unsigned bit, bool level) {
  // A pin that is not in the table is ignored.
  for (unsigned s = 0; s < kLines.size(); ++s)
    if (kLines[s].pin.port == port && kLines[s].pin.bit == bit) {
      put(when, s, level);
      return maybe_flush();
    }
}

// The new levels get later sequence numbers, so they override changes already held for this same
// instant. Levels that turn out unchanged are dropped by flush().
void Vcd::resync() {
  const Time now = board_.now();
  // A frame cut short by the reset: its later edges never happen.
  std::erase_if(held_,
                [&](const Change& c) { return (c.signal == kSck || c.signal == kMosi) && c.when > now; });
  put(now, kSck, false);
  put(now, kMosi, false);
  mosi_ = false;
  for (unsigned s = 0; s < kLines.size(); ++s)
    if (kLines[s].pin.port != kNoPin.port)
      put(now, s, board_.gpio.level(kLines[s].pin.port, kLines[s].pin.bit));
}

}  // namespace vboard
