// What the firmware is showing, read off the screen as an operator reads it: the start-up
// screens, a measurement's result, a store's record read back, an identification's outcome, a
// refusal, the bus error, and which record the screen names. The one reading of the firmware's
// screen texts: the measurement log, the panel's state, the soak and the demo all go by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "screen.hpp"

namespace sim {

// The screens' own words that say what they show.
inline constexpr std::string_view kVersionTitle = "Quorvanel  VER 3.0";
inline constexpr std::string_view kInitTitle = "Init Quorvanel Mod:";
inline constexpr std::string_view kInitialisedLine = "REG_CTL= 000019";  // line 6: start-up finished
inline constexpr std::string_view kResultTitle = "Averaging of Block:";
inline constexpr std::string_view kIdentifyTitle = "Find I2C Memory";
inline constexpr std::string_view kBusErrorTitle = "Error I2C Bus";
inline constexpr std::string_view kRecordLabel = "Num Color = ";  // line 9, then the record in 4 digits

// The title line (line 0) of the screen shown.
enum class Page {
  Blank,     // cleared: a store's refusal, or between screens
  Version,   // the splash at power-up
  Result,    // a measurement's result
  Identify,  // an identification, its outcome below the title once it has one
  BusError,  // a failed transfer: the instrument halts until a power cycle
  Other,     // the sensor's start-up, an erase, anything else
};

// A measurement's result as the result screen shows it.
struct ShownResult {
  std::optional<std::int32_t> x, y;  // hundredths; none for a dark sample ("----")
  std::uint32_t clear = 0;
};

struct Shown {
  Page page = Page::Other;
  bool initialised = false;           // the sensor's start-up finished (its last register read back)
  std::optional<ShownResult> result;  // the result screen, drawn to its last line
  std::optional<int> found;           // "Find OK": the record identified
  std::optional<int> record;          // a record read back: the one named (stored into or selected)
  bool read_back = false;             // ... and its values beside it (a store or a selection)
  std::string verdict;                // line 3's refusal or identification failure, else empty

  // A store's or a measurement's refusal, or an identification that found nothing.
  [[nodiscard]] bool refused() const { return !verdict.empty(); }
};

// Line 3's verdicts: no finished measurement (a store's, a measurement's or an identification's),
// a store's refusals, and an identification's failures.
inline constexpr std::string_view kNoSensorData = "NO Sensor data";
inline constexpr std::string_view kSampleTooDark = "Sample too dark";
inline constexpr std::string_view kWhiteTooDark = "White too dark";
inline constexpr std::string_view kNoWhite = "NO White";
inline constexpr std::string_view kNotFound = "Find NO OK";

[[nodiscard]] Shown shown(const Screen& s);

// The line that names record `n` ("Num Color = 0003"), as `until` in a script waits for it.
[[nodiscard]] std::string record_line(int n);

}  // namespace sim
