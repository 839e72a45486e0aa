#include "scenario.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <vector>

#include "screen.hpp"
#include "toolkit/samples.hpp"

namespace sim {

namespace {

using vboard::Time;

// Words of a line; a "quoted text" is one word, kept in *quoted and listed as "\"".
// False when a quote is not closed.
bool split(const std::string& line, std::vector<std::string>& words, std::string& quoted) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i])) != 0) {
      ++i;
    } else if (line[i] == '"') {
      const auto close = line.find('"', i + 1);
      if (close == std::string::npos) return false;
      quoted = line.substr(i + 1, close - i - 1);
      words.emplace_back("\"");
      i = close + 1;
    } else {
      std::size_t j = i;
      while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j])) == 0) ++j;
      words.push_back(line.substr(i, j - i));
      i = j;
    }
  }
  return true;
}

// Whether the text before a '#' ends in the word "srgb": then the '#' begins a colour.
bool after_srgb(const std::string& raw, std::size_t hash) {
  std::size_t end = hash;
  while (end > 0 && std::isspace(static_cast<unsigned char>(raw[end - 1])) != 0) --end;
  if (end == hash || end < 4 || raw.compare(end - 4, 4, "srgb") != 0) return false;
  return end == 4 || std::isspace(static_cast<unsigned char>(raw[end - 5])) != 0;
}

std::string strip_comment(const std::string& raw) {
  bool in_quote = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '"') in_quote = !in_quote;
    if (raw[i] == '#' && !in_quote && !after_srgb(raw, i)) return raw.substr(0, i);
  }
  return raw;
}

std::optional<double> parse_number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long> parse_int(const std::string& s, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

vboard::I2cTarget& device(vboard::Board& board, const std::string& name) {
  if (name == "sensor") return board.sensor;
  return board.eeprom;
}

std::string ms(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", vboard::to_ms(t));
  return text;
}

std::string bad_duration(const std::string& word) {
  return "bad duration '" + word + "': a number with us, ms or s, at most 3600s";
}

}  // namespace

std::optional<Time> parse_duration(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(v >= 0) || !std::isfinite(v)) return std::nullopt;
  const std::string unit(end);
  double scale = 0;
  if (unit == "us")
    scale = vboard::kCyclesPerUs;
  else if (unit == "ms")
    scale = vboard::kCyclesPerMs;
  else if (unit == "s")
    scale = vboard::kCyclesPerSecond;
  else
    return std::nullopt;
  const double cycles = v * scale;
  if (cycles > static_cast<double>(kMaxDuration)) return std::nullopt;
  return static_cast<Time>(std::llround(cycles));
}

Scenario::Scenario(Machine& machine, std::ostream& out) : machine_(machine), out_(out) {
  machine_.board().i2c0.on_transaction = [this](const std::vector<vboard::TraceEvent>& events) {
    if (trace_ && !events.empty())
      out_ << "i2c " << ms(events.front().when) << " " << vboard::format_trace(events) << "\n";
  };
}

Scenario::~Scenario() {
  machine_.board().i2c0.on_transaction = nullptr;
}

int Scenario::run(std::istream& in, const std::string& name, std::ostream& err) {
  std::string line;
  int number = 0;
  bool board_problem = false;
  auto& problems = machine_.board().problems;
  problems.on_report = [&](const std::string& what) {
    err << name << ":" << number << ": board: " << what << "\n";
    board_problem = true;
  };
  // The hook sees this run's locals: it goes with them, however the run ends.
  const std::unique_ptr<vboard::Problems, void (*)(vboard::Problems*)> unhook(
      &problems, [](vboard::Problems* p) { p->on_report = nullptr; });
  int code = 0;
  while (code == 0 && std::getline(in, line)) {
    ++number;
    if (const auto failure = execute(line)) {
      err << name << ":" << number << ": " << failure->message << "\n";
      code = failure->code;
    }
  }
  if (code == 0 && in.bad()) {
    err << name << ": read error after line " << number << "\n";
    code = 2;
  }
  return board_problem ? kBoardProblem : code;
}

std::optional<Scenario::Failure> Scenario::execute(const std::string& raw) {
  std::string quoted;
  std::vector<std::string> w;
  if (!split(strip_comment(raw), w, quoted)) return Failure{2, "unterminated quoted text"};
  if (w.empty()) return std::nullopt;
  const std::string& cmd = w[0];
  auto bad = [&](const std::string& why) { return Failure{2, why}; };
  auto& board = machine_.board();

  auto button = [&](std::size_t i) { return w.size() > i ? parse_int(w[i], 0, 5) : std::nullopt; };

  if (cmd == "wait") {
    if (w.size() != 2) return bad("usage: wait DURATION (for example 100us, 30ms, 1.5s)");
    const auto d = parse_duration(w[1]);
    if (!d) return bad(bad_duration(w[1]));
    if (check_only_) return std::nullopt;
    machine_.run_for(*d);
  } else if (cmd == "press") {
    const auto n = button(1);
    if (!n || w.size() > 3) return bad("usage: press N [DURATION] with N 0-5");
    std::optional<Time> d = *n == 4 ? kDefaultErasePress : kDefaultPress;
    if (w.size() == 3) d = parse_duration(w[2]);
    if (!d) return bad(bad_duration(w[2]));
    if (check_only_) return std::nullopt;
    board.press(static_cast<int>(*n));
    machine_.run_for(*d);
    board.release(static_cast<int>(*n));
    machine_.run_for(kReleaseRest);
  } else if (cmd == "hold" || cmd == "release") {
    const auto n = button(1);
    if (!n || w.size() != 2) return bad("usage: " + cmd + " N with N 0-5");
    board.set_button(static_cast<int>(*n), cmd == "hold");
  } else if (cmd == "until") {
    if (w.size() < 2 || w[1] != "\"" || w.size() > 3) return bad("usage: until \"TEXT\" [DURATION]");
    std::optional<Time> limit = kDefaultUntil;
    if (w.size() == 3) limit = parse_duration(w[2]);
    if (!limit) return bad(bad_duration(w[2]));
    if (check_only_) return std::nullopt;
    const bool ok = machine_.run_until_screen([&](const Screen& s) { return s.contains(quoted); }, *limit);
    if (!ok)
      return Failure{1, "screen did not show \"" + quoted + "\" within " + ms(*limit) + " ms; it shows:\n" +
                            Screen(board.panel).dump()};
  } else if (check_only_ && (cmd == "screen" || cmd == "leds" || cmd == "beeps" || cmd == "reset")) {
    // no output and no power cycle when only checking
  } else if (cmd == "screen") {
    out_ << Screen(board.panel).dump();
  } else if (cmd == "leds") {
    std::string s;
    for (int i = 0; i < 8; ++i) s += board.led(i) ? '*' : '.';
    out_ << s << "\n";
  } else if (cmd == "beeps") {
    print_beeps();
  } else if (cmd == "reset") {
    machine_.power_cycle();
  } else if (cmd == "sample") {
    return sample(w);
  } else if (cmd == "noise") {
    const auto sigma = w.size() == 2 ? parse_number(w[1]) : std::nullopt;
    if (!sigma || *sigma < 0) return bad("usage: noise SIGMA (counts, 0 for exact)");
    board.sensor.set_noise(*sigma);
  } else if ((cmd == "sensor" || cmd == "eeprom") && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    vboard::I2cTarget& t = device(board, cmd);
    t.faults.absent = w[1] == "off";
  } else if (cmd == "eeprom" && w.size() == 1) {
    if (!check_only_) print_eeprom();
  } else if (cmd == "fault") {
    return fault(w);
  } else if (cmd == "trace") {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return bad("usage: trace on|off");
    trace_ = w[1] == "on";
  } else if (cmd == "png") {
    if (w.size() != 2) return bad("usage: png FILE");
    if (check_only_) return std::nullopt;
    if (!write_png(board.panel, w[1])) return Failure{2, "cannot write " + w[1]};
  } else if (cmd == "vcd") {
    return vcd(w);
  } else {
    return bad("unknown command '" + cmd + "'");
  }
  return std::nullopt;
}

std::optional<Scenario::Failure> Scenario::vcd(const std::vector<std::string>& w) {
  auto& board = machine_.board();
  if (w.size() == 2 && w[1] == "off") {
    if (check_only_) return std::nullopt;
    if (!board.stop_vcd()) return Failure{2, "writing the VCD file failed"};
    return std::nullopt;
  }
  const auto groups = w.size() == 3 ? vboard::Vcd::parse_groups(w[2]) : vboard::Vcd::kDefaultGroups;
  if (w.size() < 2 || w.size() > 3 || !groups)
    return Failure{2, "usage: vcd FILE [GROUPS] | vcd off (GROUPS: i2c,spi,gpio; default i2c,gpio)"};
  if (check_only_) return std::nullopt;
  std::string error;
  if (!board.start_vcd(w[1], *groups, error)) return Failure{2, error};
  return std::nullopt;
}

std::optional<Scenario::Failure> Scenario::sample(const std::vector<std::string>& w) {
  std::string why;
  const auto sample = parse_sample(std::span(w).subspan(1), why);
  if (!sample) return Failure{2, why};
  machine_.board().sensor.set_sample(sample->counts);
  return std::nullopt;
}

void Scenario::print_beeps() {
  const auto& board = machine_.board();
  const auto beeps = board.beeps();
  // A beep still sounding is reported once it has ended.
  std::size_t complete = beeps.size();
  if (complete > 0 && board.buzzer()) --complete;
  for (std::size_t i = beeps_reported_; i < complete; ++i)
    out_ << "beep " << ms(beeps[i].start) << " " << ms(beeps[i].duration) << "\n";
  if (complete > beeps_reported_) beeps_reported_ = complete;
}

void Scenario::print_eeprom() {
  const auto& mem = machine_.board().eeprom.contents();
  char text[8];
  for (std::size_t a = 0; a < kEepromShown; a += 16) {
    std::snprintf(text, sizeof text, "%04zX:", a);
    out_ << text;
    for (std::size_t i = a; i < a + 16; ++i) {
      std::snprintf(text, sizeof text, " %02X", mem[i]);
      out_ << text;
    }
    out_ << "\n";
  }
}

std::optional<Scenario::Failure> Scenario::fault(const std::vector<std::string>& w) {
  auto bad = [](const std::string& why) { return Failure{2, why}; };
  auto& board = machine_.board();
  if (w.size() < 3) return bad("usage: fault sensor|eeprom|bus KIND [ARG]");
  const std::string& dev = w[1];
  const std::string& kind = w[2];
  const bool has_arg = w.size() == 4;
  const long n = has_arg ? parse_int(w[3], 0, 65535).value_or(-1) : -1;
  const bool arg = n >= 0;
  if (w.size() > 4 || (has_arg && !arg)) return bad("bad fault argument");
  if (dev == "bus") {
    auto& f = board.i2c0.faults;
    if (kind == "error" && arg)
      f.error_at_byte = static_cast<int>(n);
    else if (kind == "arblost" && arg)
      f.arblost_at_byte = static_cast<int>(n);
    else if (kind == "stuck" && !has_arg)
      f.stuck = true;
    else if (kind == "clear" && !has_arg)
      f = {};
    else
      return bad("usage: fault bus error K | arblost K | stuck | clear");
  } else if (dev == "sensor" || dev == "eeprom") {
    vboard::I2cTarget& t = device(board, dev);
    if (kind == "absent" && !has_arg)
      t.faults.absent = true;
    else if (kind == "nack-addr" && !has_arg)
      t.faults.nack_addr = true;
    else if (kind == "nack-read" && !has_arg)
      t.faults.nack_read = true;
    else if (kind == "nack-data" && arg && n >= 1)
      t.faults.nack_data = static_cast<int>(n);
    else if (dev == "sensor" && kind == "count" && arg && n <= 255)
      board.sensor.wrong_count = static_cast<int>(n);
    else if (dev == "sensor" && kind == "never-valid" && !has_arg)
      board.sensor.never_valid = true;
    else if (kind == "clear" && !has_arg) {
      t.faults = {};
      if (dev == "sensor") {
        board.sensor.wrong_count = -1;
        board.sensor.never_valid = false;
      }
    } else {
      return bad(dev == "sensor"
                     ? "usage: fault sensor absent | nack-addr | nack-read | nack-data K | count N | "
                       "never-valid | clear"
                     : "usage: fault eeprom absent | nack-addr | nack-read | nack-data K | clear");
    }
  } else {
    return bad("unknown device '" + dev + "' (sensor, eeprom or bus)");
  }
  return std::nullopt;
}

}  // namespace sim
