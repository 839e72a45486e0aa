// The scenario language of the simulator: one command a line, '#' starts a comment (except the
// '#' of `sample srgb #RRGGBB`). Each command is a row of the command table in scenario.cpp:
// its name, its forms, its help, how its words are parsed and how it runs. A whole script is
// parsed into a Program first; only a script without a bad line is then run, so a bad line is
// refused before any virtual time passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.hpp"
#include "machine.hpp"
#include "toolkit/samples.hpp"

namespace sim {

// What a script may hold.
inline constexpr std::size_t kMaxScriptBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kMaxLineLength = 1000;                   // characters, comment included
// The longest duration a scenario may give: an hour of virtual time.
inline constexpr vboard::Time kMaxDuration = 3600 * vboard::kCyclesPerSecond;
// Per-conversion noise, in counts: beyond the channels' range it only clamps.
inline constexpr double kMaxNoise = 65535;

// "100us", "30ms", "1.5s" in virtual cycles; nullopt when not a duration of 0 to kMaxDuration.
[[nodiscard]] std::optional<vboard::Time> parse_duration(const std::string& text);

// The help of the scenario commands, made from the command table: each form and what it does.
[[nodiscard]] std::string scenario_help();
// Every form of every command, in the table's order ("wait DURATION", "press N [DURATION]", ...).
[[nodiscard]] std::vector<std::string> scenario_forms();

struct Command;
struct FaultKind;

// One parsed command; each command uses the fields its parse sets.
struct Args {
  vboard::Time time = 0;             // wait, press: how long; until: the limit
  int number = 0;                    // press, hold, release: the button; fault: K or N
  bool on = false;                   // sensor, eeprom, trace: on; until: only a new picture
  bool print = false;                // eeprom: print the contents instead of plugging it
  unsigned address = 0;              // trace: the one device traced (0: all)
  std::string text{};                // until: the text; png, vcd: the file (vcd: empty ends it)
  unsigned groups = 0;               // vcd: the lines captured
  double sigma = 0;                  // noise: counts
  Counts counts{};                   // sample
  const FaultKind* fault = nullptr;  // fault
};

struct Step {
  int line = 0;
  const Command* command = nullptr;
  Args args;
};
using Program = std::vector<Step>;

// Reads a whole script (at most kMaxScriptBytes; a UTF-8 byte-order mark at its start is
// skipped) and parses each line. nullopt when the script is too long, cannot be read or has a
// bad line: then the problems are written to `err` as "NAME:LINE: message", the first 20 of
// them, and how many more there were.
[[nodiscard]] std::optional<Program> parse_scenario(std::istream& in, const std::string& name,
                                                    std::ostream& err);

class Scenario {
 public:
  Scenario(Machine& machine, std::ostream& out);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Parses a whole script and runs it; code(Exit::...). Messages go to `err` as
  // "NAME:LINE: message", board problems as they are reported.
  int run(std::istream& in, const std::string& name, std::ostream& err);
  // Runs a parsed program. Settings (trace, the scenario's capture, the beeps reported so far)
  // carry over from one run to the next.
  [[nodiscard]] Exit execute(const Program& program, const std::string& name, std::ostream& err);

  static constexpr vboard::Time kDefaultPress = 150 * vboard::kCyclesPerMs;
  static constexpr vboard::Time kDefaultErasePress = 2300 * vboard::kCyclesPerMs;
  static constexpr vboard::Time kDefaultUntil = 60 * vboard::kCyclesPerSecond;
  static constexpr vboard::Time kReleaseRest = 10 * vboard::kCyclesPerMs;

  struct Session;  // what the commands run on: the machine, the output and the settings

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace sim
