// The scenario language of the simulator: one command a line, '#' starts a comment (except the
// '#' of `sample srgb #RRGGBB`). The commands are listed in kScenarioCommands, which --help
// prints.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "machine.hpp"

namespace sim {

inline constexpr const char* kScenarioCommands =
    R"(  wait DURATION              advance virtual time (100us, 30ms, 1.5s; at most 3600s)
  press N [DURATION]         hold button N (0-5) for DURATION, then release it and let it
                             rest 10ms, so that a following press is a press of its own
                             (default 150ms, 2.3s for button 4: one event)
  hold N | release N         press or let go of button N
  until "TEXT" [DURATION]    run until the screen shows TEXT (limit 60s); fails after it.
                             The screen is looked at only once the panel has been quiet
                             for 1ms, so a screen being drawn is never matched
  screen                     print the 10 text lines as "L: text"
  leds                       print the 8 LEDs, LED 0 first: '*' lit, '.' dark
  beeps                      print each beep since the last `beeps`: "beep START_MS DURATION_MS"
  reset                      power-cycle the instrument (the EEPROM keeps its contents)
  sample G R B C             nominal channel counts (0-65535) of what lies before the sensor
  sample NAME                a sample of the catalogue (white, dark-skin, ... black-2)
  sample xyY X Y LUM         the counts that measure as chromaticity X, Y at luminance LUM
                             (1.0: the white tile)
  sample srgb #RRGGBB        the counts of an sRGB colour (#FFFFFF: D65 white at LUM 1.0);
                             this '#' starts no comment
  noise SIGMA                per-conversion noise in counts (0: exact)
  sensor off|on              unplug or plug the sensor
  eeprom off|on              unplug or plug the EEPROM
  eeprom                     print the first 448 bytes of the EEPROM, 16 a line
  fault sensor KIND          KIND: absent | nack-addr | nack-read | nack-data K | count N |
                             never-valid | clear
  fault eeprom KIND          KIND: absent | nack-addr | nack-read | nack-data K | clear
                             (nack-addr: NACK of the address; nack-read: of the address in
                             the read direction only; nack-data K: of the K-th byte written
                             after the address; count N: block replies with count byte N)
  fault bus KIND             KIND: error K | arblost K | stuck | clear   (K: byte of the
                             transaction, 0 = the address byte)
  trace on|off               print each I2C transaction as it ends
  png FILE                   write the LCD as a PNG picture
  vcd FILE [GROUPS]          capture the board's lines into a VCD file from here on; GROUPS
                             a comma-separated list of i2c, spi, gpio (default i2c,gpio)
  vcd off                    end the capture
)";

// The longest duration a scenario may give: an hour of virtual time.
inline constexpr vboard::Time kMaxDuration = 3600 * vboard::kCyclesPerSecond;

// "100us", "30ms", "1.5s" in virtual cycles; nullopt when not a duration of 0 to kMaxDuration.
[[nodiscard]] std::optional<vboard::Time> parse_duration(const std::string& text);

class Scenario {
 public:
  Scenario(Machine& machine, std::ostream& out);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Runs a whole script; 0 at its end, 1 when an `until` failed, 2 on a bad line or a read
  // error, 3 when the board reported a problem (whatever else happened). Messages go to `err`
  // as "NAME:LINE: message", board problems as they are reported.
  int run(std::istream& in, const std::string& name, std::ostream& err);
  // Only parse and check each line from now on: no virtual time runs, nothing is printed or
  // written; settings (faults, samples, buttons) still reach the board.
  void check_only() { check_only_ = true; }

  static constexpr vboard::Time kDefaultPress = 150 * vboard::kCyclesPerMs;
  static constexpr vboard::Time kDefaultErasePress = 2300 * vboard::kCyclesPerMs;
  static constexpr vboard::Time kDefaultUntil = 60 * vboard::kCyclesPerSecond;
  static constexpr vboard::Time kReleaseRest = 10 * vboard::kCyclesPerMs;
  static constexpr int kBoardProblem = 3;  // exit status of a run in which the board reported one

 private:
  struct Failure {
    int code;
    std::string message;
  };
  static constexpr std::size_t kEepromShown = kEraseEnd;  // the records and the spare bytes the erase clears
  std::optional<Failure> execute(const std::string& line);
  std::optional<Failure> fault(const std::vector<std::string>& words);
  std::optional<Failure> vcd(const std::vector<std::string>& words);
  std::optional<Failure> sample(const std::vector<std::string>& words);
  void print_beeps();
  void print_eeprom();

  Machine& machine_;
  std::ostream& out_;
  std::size_t beeps_reported_ = 0;
  bool trace_ = false;
  bool check_only_ = false;
};

// Writes the LCD to a PNG file; false on an I/O error.
bool write_png(const vboard::Panel& panel, const std::string& path);
// The LCD as the bytes of a PNG file; empty on an error.
[[nodiscard]] std::vector<std::uint8_t> encode_png(const vboard::Panel& panel);

}  // namespace sim
