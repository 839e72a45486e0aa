/*
 * Reads a script of one-line commands, checks it as a whole and then plays it on a Machine.
 * parse_scenario turns each line into a Step by way of the command table, whose parse functions
 * check the words and fill an Args without touching the board. One bad line therefore keeps the
 * whole script from starting. Scenario::execute calls the commands' run functions in script order,
 * all with the same Session, which carries the trace setting, the beeps already printed and the
 * capture's ownership from one command to the next. A command that fails, or a save the board
 * reports as lost, ends the run early.
 */
#include "scenario.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <ostream>
#include <span>
#include <string_view>

#include "app/records.hpp"
#include "png.hpp"
#include "screen.hpp"
#include "toolkit/messages.hpp"

namespace sim {

using vboard::Time;
using Words = std::span<const std::string>;

// A command that could not do its job: the exit status and what to say.
struct Failure {
  Exit status;
  std::string message;
};
using Outcome = std::optional<Failure>;

// A row of the command table. `parse` gets the words after the name and leaves `why` empty
// when a plain "usage: FORMS" says what is wrong; `run` does the command.
struct Command {
  std::string_view name;
  std::string_view forms;  // one a line
  std::string_view help;   // one a line, beside the forms in --help
  std::optional<Args> (*parse)(Words words, std::string& why);
  Outcome (*run)(Scenario::Session& r, const Args& args);
};

// A fault a scenario can set: on which device, its name, its argument and what it does.
enum class FaultArg { None, Byte, DataByte, CountByte };  // -, K >= 0, K >= 1, N 0-255
struct FaultKind {
  std::string_view device;
  std::string_view kind;
  FaultArg arg;
  // `n` is the checked argument, or 0 for a kind with FaultArg::None.
  void (*apply)(vboard::Board& b, int n);
};

// Lives as long as its Scenario, so a second script run on the same Scenario goes on with the
// trace setting and beep count of the first. It cannot be copied because the bus's hook holds its
// address.
struct Scenario::Session {
  Session(Machine& m, std::ostream& o);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  vboard::Board& board() { return machine.board(); }

  Machine& machine;
  std::ostream& out;
  // Index into the board's beeps of the first one not yet printed.
  std::size_t beeps_reported = 0;
  bool trace = false;
  unsigned trace_address = 0;  // 0: every device
  bool own_capture = false;    // the board's capture was started by a `vcd` of this scenario
};

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kScreenColumns = Screen::kColumns;

// ---- words and values -------------------------------------------------------------------------

// A "quoted text" becomes one word that starts with the quote: no other word can (a quote
// inside a word is part of it). False when a quote is not closed.
bool split(std::string_view line, std::vector<std::string>& words) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i])) != 0) {
      ++i;
    } else if (line[i] == '"') {
      const auto close = line.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      // The opening quote stays and the closing one goes: "Hi there" in quotes becomes one word of
      // nine characters, the quote and the eight of the text. Parsers tell quoted words by that
      // first character and cut it off with substr(1).
      words.emplace_back(line.substr(i, close - i));
      // A word may follow the closing quote without a blank between them.
      i = close + 1;
    } else {
      std::size_t j = i;
      while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j])) == 0) ++j;
      words.emplace_back(line.substr(i, j - i));
      i = j;
    }
  }
  return true;
}

bool is_quoted(const std::string& word) {
  return !word.empty() && word[0] == '"';
}

// Whether the text before a '#' ends in the word "srgb": then the '#' begins a colour.
bool after_srgb(std::string_view raw, std::size_t hash) {
  // In `sample srgb #FF0000` the '#' is at 12; `end` moves back over the blank to 11, the four
  // characters before it are "srgb" and a blank precedes them, so the '#' belongs to the colour.
  // Without a blank before the '#' (`end == hash`) it starts a comment.
  std::size_t end = hash;
  while (end > 0 && std::isspace(static_cast<unsigned char>(raw[end - 1])) != 0) --end;
  if (end == hash || end < 4 || raw.substr(end - 4, 4) != "srgb") return false;
  // "srgb" has to be a word of its own: at the start of the line or after a blank.
  return end == 4 || std::isspace(static_cast<unsigned char>(raw[end - 5])) != 0;
}

// Cuts the line at the first '#' that is neither inside quotes nor the start of a colour. It works
// on the raw line, before split, so that quotes inside a comment cannot count as unterminated
// text.
std::string_view strip_comment(std::string_view raw) {
  bool in_quote = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '"') in_quote = !in_quote;
    if (raw[i] == '#' && !in_quote && !after_srgb(raw, i)) return raw.substr(0, i);
  }
  return raw;
}

std::optional<double> parse_number(const std::string& s, double lo, double hi) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole word must be the number, so "5x" is refused. The empty word needs its own test
  // because strtod stops at its terminator as if all had been read, and isfinite is what catches
  // NaN, which passes both range comparisons.
  if (s.empty() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<int> parse_int(const std::string& s, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // strtol clamps a number too large for a long to the type's limit, which the range check then
  // refuses. The bounds must fit an int for the cast below.
  if (s.empty() || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

// Sets `why` itself, so that the user reads about the bad word; with `why` empty parse_line would
// print the command's usage instead.
std::optional<int> button(const std::string& word, std::string& why) {
  const auto n = parse_int(word, 0, 5);
  if (!n) why = "button " + quote(word) + " is not 0-5";
  return n;
}

std::optional<Time> duration(const std::string& word, std::string& why) {
  const auto d = parse_duration(word);
  if (!d) why = "bad duration " + quote(word) + ": a number with us, ms or s, at most 3600s";
  return d;
}

std::optional<bool> on_off(Words w) {
  if (w.size() == 1 && (w[0] == "on" || w[0] == "off")) return w[0] == "on";
  return std::nullopt;
}

std::string ms(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", vboard::to_ms(t));
  return text;
}

// ---- faults -----------------------------------------------------------------------------------

// The device's settable faults, cleared by its "clear".
void clear_sensor(vboard::Board& b, int /*unused*/) {
  // This clears `absent` too, so `fault sensor clear` also plugs in a sensor that `sensor off`
  // unplugged.
  b.sensor.faults = {};
  // -1 lies outside the 0-255 that `fault sensor count N` can set.
  b.sensor.wrong_count = -1;
  b.sensor.never_valid = false;
}

// One row for each fault. parse_fault keeps a pointer to the row in the step's Args, which holds
// because the table lasts as long as the program. fault_usage prints the kinds in the order of the
// rows, and a row for a new device also needs its name in parse_fault's device check.
constexpr std::array kFaults = {
    FaultKind{"sensor", "absent", FaultArg::None,
              [](vboard::Board& b, int) { b.sensor.faults.absent = true; }},
    FaultKind{"sensor", "nack-addr", FaultArg::None,
              [](vboard::Board& b, int) { b.sensor.faults.nack_addr = true; }},
    FaultKind{"sensor", "nack-read", FaultArg::None,
              [](vboard::Board& b, int) { b.sensor.faults.nack_read = true; }},
    FaultKind{"sensor", "nack-data", FaultArg::DataByte,
              [](vboard::Board& b, int n) { b.sensor.faults.nack_data = n; }},
    FaultKind{"sensor", "count", FaultArg::CountByte,
              [](vboard::Board& b, int n) { b.sensor.wrong_count = n; }},
    FaultKind{"sensor", "never-valid", FaultArg::None,
              [](vboard::Board& b, int) { b.sensor.never_valid = true; }},
    FaultKind{"sensor", "clear", FaultArg::None, clear_sensor},
    FaultKind{"eeprom", "absent", FaultArg::None,
              [](vboard::Board& b, int) { b.eeprom.faults.absent = true; }},
    FaultKind{"eeprom", "nack-addr", FaultArg::None,
              [](vboard::Board& b, int) { b.eeprom.faults.nack_addr = true; }},
    FaultKind{"eeprom", "nack-read", FaultArg::None,
              [](vboard::Board& b, int) { b.eeprom.faults.nack_read = true; }},
    FaultKind{"eeprom", "nack-data", FaultArg::DataByte,
              [](vboard::Board& b, int n) { b.eeprom.faults.nack_data = n; }},
    FaultKind{"eeprom", "clear", FaultArg::None, [](vboard::Board& b, int) { b.eeprom.faults = {}; }},
    FaultKind{"bus", "error", FaultArg::Byte,
              [](vboard::Board& b, int n) { b.i2c0.faults.error_at_byte = n; }},
    FaultKind{"bus", "arblost", FaultArg::Byte,
              [](vboard::Board& b, int n) { b.i2c0.faults.arblost_at_byte = n; }},
    FaultKind{"bus", "stuck", FaultArg::None, [](vboard::Board& b, int) { b.i2c0.faults.stuck = true; }},
    FaultKind{"bus", "clear", FaultArg::None, [](vboard::Board& b, int) { b.i2c0.faults = {}; }},
};

// "fault DEVICE absent | nack-data K | ..." from the table.
std::string fault_usage(std::string_view device) {
  // For "bus" this gives "usage: fault bus error K | arblost K | stuck | clear".
  std::string text = "usage: fault " + std::string(device);
  const char* separator = " ";
  for (const FaultKind& f : kFaults) {
    if (f.device != device) continue;
    text += separator + std::string(f.kind);
    if (f.arg == FaultArg::Byte || f.arg == FaultArg::DataByte) text += " K";
    if (f.arg == FaultArg::CountByte) text += " N";
    separator = " | ";
  }
  return text;
}

// ---- the commands' parsing --------------------------------------------------------------------

std::optional<Args> parse_nothing(Words w, std::string& /*why*/) {
  if (!w.empty()) return std::nullopt;
  return Args{};
}

std::optional<Args> parse_wait(Words w, std::string& why) {
  if (w.size() != 1) return std::nullopt;
  const auto d = duration(w[0], why);
  if (!d) return std::nullopt;
  return Args{.time = *d};
}

std::optional<Args> parse_press(Words w, std::string& why) {
  if (w.empty() || w.size() > 2) return std::nullopt;
  const auto n = button(w[0], why);
  if (!n) return std::nullopt;
  // `press 2` lasts kDefaultPress and `press 4` the separate kDefaultErasePress. The default is
  // wrapped in an optional so that both arms have one type; only a duration that was written out
  // can fail.
  const auto d = w.size() == 2
                     ? duration(w[1], why)
                     : std::optional<Time>(*n == 4 ? Scenario::kDefaultErasePress : Scenario::kDefaultPress);
  if (!d) return std::nullopt;
  return Args{.time = *d, .number = *n};
}

std::optional<Args> parse_button(Words w, std::string& why) {
  if (w.size() != 1) return std::nullopt;
  const auto n = button(w[0], why);
  if (!n) return std::nullopt;
  return Args{.number = *n};
}

// `new` counts as the keyword only without quotes: a quoted "new" still starts with its quote here
// and is taken as the text to look for.
std::optional<Args> parse_until(Words w, std::string& why) {
  Args a{.time = Scenario::kDefaultUntil};
  if (!w.empty() && w[0] == "new") {
    a.on = true;
    w = w.subspan(1);
  }
  if (w.empty() || w.size() > 2 || !is_quoted(w[0])) return std::nullopt;
  a.text = w[0].substr(1);
  // A text wider than a line could never be matched, so it is refused while parsing instead of
  // running into the time limit.
  if (a.text.size() > kScreenColumns) {
    why = "the text " + quote(a.text) + " has " + std::to_string(a.text.size()) +
          " characters; a line of the screen shows " + std::to_string(kScreenColumns);
    return std::nullopt;
  }
  if (w.size() == 2) {
    const auto d = duration(w[1], why);
    if (!d) return std::nullopt;
    a.time = *d;
  }
  return a;
}

std::optional<Args> parse_sample(Words w, std::string& why) {
  // The `sim::` is needed: the bare name would find this function itself.
  const auto sample = sim::parse_sample(w, why);
  if (!sample) return std::nullopt;
  return Args{.counts = sample->counts};
}

std::optional<Args> parse_noise(Words w, std::string& why) {
  if (w.size() != 1) return std::nullopt;
  const auto sigma = parse_number(w[0], 0, kMaxNoise);
  if (!sigma) {
    // The bound is spelled out here and in the command table's help, so a change of kMaxNoise has
    // to reach both.
    why = "noise " + quote(w[0]) + " is not a number of counts from 0 to 65535";
    return std::nullopt;
  }
  return Args{.sigma = *sigma};
}

std::optional<Args> parse_plug(Words w, std::string& /*why*/) {
  const auto on = on_off(w);
  if (!on) return std::nullopt;
  return Args{.on = *on};
}

std::optional<Args> parse_eeprom(Words w, std::string& why) {
  if (w.empty()) return Args{.print = true};
  return parse_plug(w, why);
}

std::optional<Args> parse_fault(Words w, std::string& why) {
  if (w.empty()) return std::nullopt;
  const std::string& device = w[0];
  if (device != "sensor" && device != "eeprom" && device != "bus") {
    why = "unknown device " + quote(device) + " (sensor, eeprom or bus)";
    return std::nullopt;
  }
  // Set ahead of the checks, so that each refusal below shows this device's own forms rather than
  // the usage of all three devices. It is cleared once the words are accepted.
  why = fault_usage(device);
  if (w.size() < 2 || w.size() > 3) return std::nullopt;
  for (const FaultKind& f : kFaults) {
    if (f.device != device || f.kind != w[1]) continue;
    // The third word must be there exactly when the kind takes an argument: `fault sensor absent
    // 3` and `fault bus error` both fail here. The reads of w[2] below depend on this check.
    if ((f.arg == FaultArg::None) != (w.size() == 2)) return std::nullopt;
    // Stays 0 for a kind without an argument; a number that is out of range turns it into nullopt.
    std::optional<int> n = 0;
    if (f.arg == FaultArg::Byte) n = parse_int(w[2], 0, 65535);
    if (f.arg == FaultArg::DataByte) n = parse_int(w[2], 1, 65535);
    if (f.arg == FaultArg::CountByte) n = parse_int(w[2], 0, 255);
    if (!n) return std::nullopt;
    why.clear();
    return Args{.number = *n, .fault = &f};
  }
  return std::nullopt;
}

std::optional<Args> parse_trace(Words w, std::string& /*why*/) {
  if (w.size() != 1) return std::nullopt;
  // Naming a device switches the trace on and narrows it to that address; `on` and `off` leave the
  // address 0, which means every device.
  if (w[0] == "sensor") return Args{.on = true, .address = vboard::ColourSensor::kAddress};
  if (w[0] == "eeprom") return Args{.on = true, .address = vboard::Eeprom::kAddress};
  const auto on = on_off(w);
  if (!on) return std::nullopt;
  return Args{.on = *on};
}

std::optional<Args> parse_file(Words w, std::string& /*why*/) {
  if (w.size() != 1) return std::nullopt;
  // Quotes allow a file name with blanks; the leading quote that split left on the word is taken
  // off.
  return Args{.text = is_quoted(w[0]) ? w[0].substr(1) : w[0]};
}

std::optional<Args> parse_vcd(Words w, std::string& why) {
  // Args without a text is what run_vcd takes as the end of the capture. A file called off can
  // still be written by quoting the name, since the quoted word does not equal "off".
  if (w.size() == 1 && w[0] == "off") return Args{};
  if (w.empty() || w.size() > 2) return std::nullopt;
  const auto groups = w.size() == 2 ? vboard::Vcd::parse_groups(w[1]) : vboard::Vcd::kDefaultGroups;
  if (!groups) {
    why = "groups " + quote(w[1]) + " are not a comma-separated list of i2c, spi, gpio";
    return std::nullopt;
  }
  // Only the first word is the file name; the groups were checked above, so a bad list is reported
  // before this.
  auto a = parse_file(w.first(1), why);
  if (a) a->groups = *groups;
  return a;
}

// ---- the commands' runs -----------------------------------------------------------------------

using Session = Scenario::Session;

Outcome run_wait(Session& r, const Args& a) {
  r.machine.run_for(a.time);
  return {};
}

// Takes the press time plus kReleaseRest of virtual time. Without the rest at the end, the next
// command could press the button again before the firmware had run with it released.
Outcome run_press(Session& r, const Args& a) {
  r.board().press(a.number);
  r.machine.run_for(a.time);
  r.board().release(a.number);
  r.machine.run_for(Scenario::kReleaseRest);
  return {};
}

// No virtual time passes here: the firmware can notice the button only when a later command runs
// the machine. The same goes for run_release.
Outcome run_hold(Session& r, const Args& a) {
  r.board().set_button(a.number, true);
  return {};
}

Outcome run_release(Session& r, const Args& a) {
  r.board().set_button(a.number, false);
  return {};
}

Outcome run_until(Session& r, const Args& a) {
  const vboard::Panel& panel = r.board().panel;
  // Taken before the machine runs. With `new`, a match counts only once the panel's generation has
  // moved on from this value, so a text that was already showing does not satisfy the command.
  const std::uint64_t before = panel.generation();
  const bool ok = r.machine.run_until_screen(
      // cppcheck-suppress knownConditionTrueFalse ; the firmware draws while the machine runs
      [&](const Screen& s) { return (!a.on || panel.generation() != before) && s.contains(a.text); }, a.time);
  if (ok) return {};
  // The dump is made after the time limit, so it shows the screen as it was when the command gave
  // up.
  return Failure{Exit::UntilFailed, "screen did not show \"" + a.text + "\"" + (a.on ? " anew" : "") +
                                        " within " + ms(a.time) + " ms; it shows:\n" + Screen(panel).dump()};
}

Outcome run_screen(Session& r, const Args& /*a*/) {
  r.out << Screen(r.board().panel).dump();
  return {};
}

Outcome run_leds(Session& r, const Args& /*a*/) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += r.board().led(i) ? '*' : '.';
  r.out << s << "\n";
  return {};
}

Outcome run_beeps(Session& r, const Args& /*a*/) {
  const auto& board = r.board();
  const auto beeps = board.beeps();
  // A beep still sounding is reported once it has ended.
  std::size_t complete = beeps.size();
  // The beep that is sounding is the last entry. With three beeps and the buzzer on, `complete` is
  // 2: the first two are printed, and the third waits for a later `beeps`.
  if (complete > 0 && board.buzzer()) --complete;
  for (std::size_t i = r.beeps_reported; i < complete; ++i)
    r.out << "beep " << ms(beeps[i].start) << " " << ms(beeps[i].duration) << "\n";
  // The mark only moves forward, so no beep is printed twice.
  if (complete > r.beeps_reported) r.beeps_reported = complete;
  return {};
}

// The session is left alone: the trace setting and the count of printed beeps outlast the power
// cycle.
Outcome run_reset(Session& r, const Args& /*a*/) {
  r.machine.power_cycle();
  return {};
}

Outcome run_sample(Session& r, const Args& a) {
  r.board().sensor.set_sample(a.counts);
  return {};
}

Outcome run_noise(Session& r, const Args& a) {
  r.board().sensor.set_noise(a.sigma);
  return {};
}

Outcome run_sensor(Session& r, const Args& a) {
  // The same flag as `fault sensor absent`, so `sensor on` undoes that fault as well; the sensor's
  // other faults stay set.
  r.board().sensor.faults.absent = !a.on;
  return {};
}

Outcome run_eeprom(Session& r, const Args& a) {
  if (!a.print) {
    r.board().eeprom.faults.absent = !a.on;
    return {};
  }
  // The records and the spare bytes the erase clears, 16 a line.
  const auto& mem = r.board().eeprom.contents();
  // Room for the longer of the two formats: four digits, a colon and the terminator take 6
  // characters.
  char text[8];
  // Each pass prints a full 16 bytes, so kEraseEnd has to be a multiple of 16. The 448 bytes named
  // in the help make 28 lines, the last one labelled 01B0.
  for (std::size_t at = 0; at < kEraseEnd; at += 16) {
    std::snprintf(text, sizeof text, "%04zX:", at);
    r.out << text;
    for (std::size_t i = at; i < at + 16; ++i) {
      std::snprintf(text, sizeof text, " %02X", mem[i]);
      r.out << text;
    }
    r.out << "\n";
  }
  return {};
}

Outcome run_fault(Session& r, const Args& a) {
  // `fault` is set here because parse_fault succeeds only with a row of the table.
  a.fault->apply(r.board(), a.number);
  return {};
}

Outcome run_trace(Session& r, const Args& a) {
  r.trace = a.on;
  // Replaced every time, so `trace on` after `trace eeprom` shows every device again.
  r.trace_address = a.address;
  return {};
}

Outcome run_png(Session& r, const Args& a) {
  if (!write_png(r.board().panel, a.text)) return Failure{Exit::Usage, "cannot write " + quote(a.text)};
  return {};
}

Outcome run_vcd(Session& r, const Args& a) {
  auto& board = r.board();
  // Cleared before anything can fail and set again only after a capture has started. execute
  // relies on it to tell a scenario's capture from one that covers the whole run.
  r.own_capture = false;
  if (a.text.empty()) {
    if (!board.stop_vcd()) return Failure{Exit::Usage, "writing the VCD file failed"};
    return {};
  }
  std::string error;
  if (!board.start_vcd(a.text, a.groups, error)) return Failure{Exit::Usage, error};
  r.own_capture = true;
  return {};
}

// The command table. --help prints its forms and help; docs/simulator.md lists the same forms
// (a test holds the two together).
constexpr auto kCommands = std::to_array<Command>({
    {"wait", "wait DURATION", "advance virtual time (100us, 30ms, 1.5s; at most 3600s)", parse_wait,
     run_wait},
    {"press", "press N [DURATION]",
     "hold button N (0-5) for DURATION, then release it and let it\n"
     "rest 10ms, so that a following press is a press of its own\n"
     "(default 150ms, 2.3s for button 4: one event)",
     parse_press, run_press},
    {"hold", "hold N", "press button N and keep it down", parse_button, run_hold},
    {"release", "release N", "let go of button N", parse_button, run_release},
    {"until", "until \"TEXT\" [DURATION]\n\n\n\nuntil new \"TEXT\" [DURATION]",
     "run until the screen shows TEXT (limit 60s); fails after it.\n"
     "The screen is looked at only once the panel has been quiet\n"
     "for 1ms, so a screen being drawn is never matched. TEXT: at\n"
     "most 20 characters, one line of the screen\n"
     "the same, but only a picture drawn after the command began\n"
     "counts: what the screen showed before is never matched",
     parse_until, run_until},
    {"screen", "screen", "print the 10 text lines as \"L: text\"", parse_nothing, run_screen},
    {"leds", "leds", "print the 8 LEDs, LED 0 first: '*' lit, '.' dark", parse_nothing, run_leds},
    {"beeps", "beeps", "print each beep since the last `beeps`: \"beep START_MS DURATION_MS\"", parse_nothing,
     run_beeps},
    {"reset", "reset", "power-cycle the instrument (the EEPROM keeps its contents)", parse_nothing,
     run_reset},
    {"sample", "sample G R B C\nsample NAME\nsample xyY X Y LUM\nsample srgb #RRGGBB",
     "what lies before the sensor: nominal channel counts (0-65535),\n"
     "a sample of the catalogue (white, dark-skin, ... black-2), the\n"
     "counts that measure as chromaticity X, Y at luminance LUM\n"
     "(1.0: the white tile), or those of an sRGB colour (#FFFFFF:\n"
     "D65 white at LUM 1.0; this '#' starts no comment)",
     parse_sample, run_sample},
    {"noise", "noise SIGMA", "per-conversion noise in counts (0: exact; at most 65535)", parse_noise,
     run_noise},
    {"sensor", "sensor off|on", "unplug or plug the sensor", parse_plug, run_sensor},
    {"eeprom", "eeprom off|on\neeprom", "unplug or plug the EEPROM\nprint its first 448 bytes, 16 a line",
     parse_eeprom, run_eeprom},
    {"fault", "fault sensor KIND\n\nfault eeprom KIND\nfault bus KIND",
     "absent | nack-addr | nack-read | nack-data K | count N |\n"
     "never-valid | clear\n"
     "absent | nack-addr | nack-read | nack-data K | clear\n"
     "error K | arblost K | stuck | clear   (K: byte of the\n"
     "transaction, 0 = the address byte)\n"
     "nack-addr: NACK of the address; nack-read: of the address in\n"
     "the read direction only; nack-data K: of the K-th byte written\n"
     "after the address; count N: block replies with count byte N",
     parse_fault, run_fault},
    {"trace", "trace on|off\ntrace sensor|eeprom",
     "print each I2C transaction as it ends, or stop\nprint only the transactions of that device",
     parse_trace, run_trace},
    {"png", "png FILE", "write the LCD as a PNG picture", parse_file, run_png},
    {"vcd", "vcd FILE [GROUPS]\n\nvcd off",
     "capture the board's lines into a VCD file from here on; GROUPS\n"
     "a comma-separated list of i2c, spi, gpio (default i2c,gpio)\n"
     "end the capture (neither while --vcd captures the whole run)",
     parse_vcd, run_vcd},
});

// Keeps empty lines between others, which the command table uses to line up forms with help and
// parse_scenario needs for its line numbers. A newline at the very end adds no line: "a\n\nb\n"
// gives "a", "" and "b". The results are views into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The pointer stays valid for the whole program, so a Step can keep it.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Joins the forms into one line, as in "usage: trace on|off | trace sensor|eeprom"; the empty
// lines that only space out the help are skipped.
std::string usage(const Command& c) {
  std::string u = "usage:";
  const char* separator = " ";
  for (const auto form : lines(c.forms)) {
    if (form.empty()) continue;
    u += separator + std::string(form);
    separator = " | ";
  }
  return u;
}

// One line of a script: nullopt with `why` set when it is bad, a step without a command when
// it holds none.
std::optional<Step> parse_line(std::string_view raw, std::string& why) {
  if (raw.size() > kMaxLineLength) {
    why =
        "a line of " + std::to_string(raw.size()) + " characters; at most " + std::to_string(kMaxLineLength);
    return std::nullopt;
  }
  // Looks at the whole raw line, comments included. A tab is a blank, and a carriage return is let
  // through so that files with CR LF line ends work: split treats it as a blank too. Bytes from
  // 0x80 up pass, so UTF-8 text is accepted.
  const auto control = std::find_if(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
  });
  if (control != raw.end()) {
    why = "a control character (" + quote(std::string_view(control, 1)) + ") in the line";
    return std::nullopt;
  }
  std::vector<std::string> words;
  if (!split(strip_comment(raw), words)) {
    why = "unterminated quoted text";
    return std::nullopt;
  }
  if (words.empty()) return Step{};
  const Command* c = find_command(words[0]);
  if (c == nullptr) {
    why = "unknown command " + quote(words[0]);
    return std::nullopt;
  }
  // The parser sees the words after the command's name. `words` is local, so an Args must not keep
  // views into it.
  auto args = c->parse(Words(words).subspan(1), why);
  if (!args) {
    // An empty `why` means that the parser had nothing more exact to say than the command's forms.
    if (why.empty()) why = usage(*c);
    return std::nullopt;
  }
  return Step{.command = c, .args = std::move(*args)};
}

}  // namespace

std::optional<Time> parse_duration(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Written as !(v >= 0) so that NaN is refused along with negative numbers. Zero is accepted.
  if (end == text.c_str() || !(v >= 0) || !std::isfinite(v)) return std::nullopt;
  // Everything after the number has to be the unit: "1.5s" gives 1.5 and "s", while a bare "5"
  // leaves an empty unit and is refused.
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
  // Compared while still a double: a huge number would not fit the integer that llround returns.
  if (cycles > static_cast<double>(kMaxDuration)) return std::nullopt;
  return static_cast<Time>(std::llround(cycles));
}

std::string scenario_help() {
  constexpr std::size_t kHelpColumn = 29;
  std::string out;
  for (const Command& c : kCommands) {
    // Each help line beside the form line of the same index; a form line left empty leaves its
    // help line alone, a form too long for the column has its help on the next line.
    const auto forms = lines(c.forms);
    auto help = lines(c.help);
    // A form of 26 characters just fits: two blanks before it and one after it reach column 29.
    // `until new "TEXT" [DURATION]` has 27, so an empty help line goes in at its index and its
    // help moves down one line.
    for (std::size_t i = 0; i < forms.size() && i < help.size(); ++i)
      if (forms[i].size() + 3 > kHelpColumn) help.insert(help.begin() + static_cast<std::ptrdiff_t>(i), "");
    for (std::size_t i = 0; i < std::max(forms.size(), help.size()); ++i) {
      std::string line = "  " + std::string(i < forms.size() ? forms[i] : "");
      if (i < help.size() && !help[i].empty()) {
        // Leaves at least one blank between the form and its help, even when the form reaches the
        // help column.
        line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
        line += help[i];
      }
      out += line + "\n";
    }
  }
  return out;
}

std::vector<std::string> scenario_forms() {
  std::vector<std::string> out;
  for (const Command& c : kCommands)
    for (const auto form : lines(c.forms))
      if (!form.empty()) out.emplace_back(form);
  return out;
}

// Checks every line and reports the bad ones to `err`, then returns a program only if there were
// none. Blank and comment lines leave no step but still count, so the numbers match the file's.
std::optional<Program> parse_scenario(std::istream& in, const std::string& name, std::ostream& err) {
  // Read in pieces up to just beyond the bound: a stream without an end stops there too.
  std::string text;
  std::array<char, std::size_t{64} * 1024> piece{};
  while (text.size() <= kMaxScriptBytes && in) {
    in.read(piece.data(), piece.size());
    // The last read usually comes up short and sets the stream's fail state, yet its bytes are
    // valid; gcount says how many there are.
    text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Only a real read error is tested: reaching the end of the stream also ends the loop but does
  // not set bad().
  if (in.bad()) {
    err << name << ": read error\n";
    return std::nullopt;
  }
  if (text.size() > kMaxScriptBytes) {
    err << name << ": longer than " << kMaxScriptBytes << " bytes, the most a scenario may hold\n";
    return std::nullopt;
  }
  std::string_view rest(text);
  // Left in place, the mark would stick to the first word and make its command unknown.
  if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  Program program;
  ProblemReport problems(err, name);
  int number = 0;
  for (auto line : lines(rest)) {
    ++number;
    std::string why;
    auto step = parse_line(line, why);
    if (!step) {
      // The loop goes on after a bad line, so that one attempt checks the whole script.
      problems.add(name + ":" + std::to_string(number) + ": ", why);
    } else if (step->command != nullptr) {
      step->line = number;
      program.push_back(std::move(*step));
    }
  }
  problems.finish();
  if (problems.count() > 0) return std::nullopt;
  return program;
}

// Hooks the session into the bus for its whole life; whether a transaction is printed is decided
// when it ends, from the trace fields as they are then.
Scenario::Session::Session(Machine& m, std::ostream& o) : machine(m), out(o) {
  machine.board().i2c0.on_transaction = [this](const std::vector<vboard::TraceEvent>& events) {
    if (!trace || events.empty()) return;
    if (trace_address != 0) {
      const auto address = std::find_if(events.begin(), events.end(), [](const vboard::TraceEvent& e) {
        return e.kind == vboard::TraceEvent::Kind::Address;
      });
      // The address byte carries the direction in bit 0, so the shift leaves the 7-bit address:
      // 0xA0 and 0xA1 both give 0x50. While one device is selected, a transaction without an
      // address byte is not printed.
      if (address == events.end() || address->byte >> 1 != trace_address) return;
    }
    out << "i2c " << ms(events.front().when) << " " << vboard::format_trace(events) << "\n";
  };
}

// The hook holds `this`, so it must go before the session does. The machine has to outlive the
// session for this.
Scenario::Session::~Session() {
  machine.board().i2c0.on_transaction = nullptr;
}

Scenario::Scenario(Machine& machine, std::ostream& out) : session_(std::make_unique<Session>(machine, out)) {}

Scenario::~Scenario() = default;

int Scenario::run(std::istream& in, const std::string& name, std::ostream& err) {
  const auto program = parse_scenario(in, name, err);
  // A script that does not parse gives Exit::Usage without having run a command.
  return code(program ? execute(*program, name, err) : Exit::Usage);
}

Exit Scenario::execute(const Program& program, const std::string& name, std::ostream& err) {
  Session& r = *session_;
  auto& board = r.board();
  // A capture of the whole run (--vcd) is never ended or replaced by one of the scenario's.
  if (!board.capturing()) r.own_capture = false;
  // A capture that is running and not the scenario's own covers the whole run. The program is
  // searched before its first step, so a refused script has not moved the machine at all.
  if (board.capturing() && !r.own_capture) {
    for (const auto& step : program) {
      // The run function identifies the command, which covers both `vcd FILE` and `vcd off`.
      if (step.command->run != run_vcd) continue;
      err << name << ":" << step.line << ": the whole run is being captured (--vcd); a scenario's vcd "
          << "cannot end or replace that capture\n";
      return Exit::Usage;
    }
  }
  // The report hook below reads this by reference, so a problem on the board is printed with the
  // line of the command during which it arose.
  int number = 0;
  bool board_problem = false, not_saved = false;
  auto& problems = board.problems;
  problems.on_report = [&](const std::string& what) {
    err << name << ":" << number << ": board: " << what << "\n";
    board_problem = true;
    // Once set it stays set for the run. Other problems on the board are only noted and let the
    // script go on.
    not_saved = not_saved || what.starts_with(vboard::Eeprom::kNotSaved) ||
                what.starts_with(MeasurementLog::kNotWritten);
  };
  // The hook sees this run's locals: it goes with them, however the run ends.
  const std::unique_ptr<vboard::Problems, void (*)(vboard::Problems*)> unhook(
      &problems, [](vboard::Problems* p) { p->on_report = nullptr; });
  Exit exit = Exit::Done;
  for (const auto& step : program) {
    number = step.line;
    if (const Outcome outcome = step.command->run(r, step.args)) {
      const Failure& failure = *outcome;
      err << name << ":" << number << ": " << failure.message << "\n";
      exit = failure.status;
      break;
    }
    // A save of the image or a row of the log that failed stops the run at the command it
    // happened in: what follows would not reach the file either.
    if (not_saved) break;
  }
  // A problem on the board outranks a command's failure: if an `until` fails after the board has
  // reported something, both messages are printed but the status is BoardProblem.
  return board_problem ? Exit::BoardProblem : exit;
}

}  // namespace sim
