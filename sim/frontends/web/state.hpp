// What the panel's page reads of the instrument: the state document (everything but the
// pixels), the LCD's text lines, its picture as raw pixels, and the samples on offer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "holds.hpp"
#include "sim/machine.hpp"
#include "sim/shown.hpp"
#include "sim/toolkit/samples.hpp"

namespace sim::web {

// The LCD's picture as the loop last saw it change.
struct Frame {
  std::uint64_t generation = ~std::uint64_t{0};
  std::int64_t wall_ms = 0;  // when the loop first saw the current picture
  bool showing = false;
};

// The LCD's text lines and what they show, read again only when its picture changes.
class ScreenText {
 public:
  [[nodiscard]] const std::vector<std::string>& lines(const vboard::Panel& panel);
  [[nodiscard]] const Shown& shown(const vboard::Panel& panel);

 private:
  void read(const vboard::Panel& panel);

  std::uint64_t generation_ = ~std::uint64_t{0};
  std::vector<std::string> lines_;
  Shown shown_;
};

// What the panel keeps beside the machine, for the state document.
struct PanelState {
  std::uint64_t version = 0;
  vboard::Time powered_at = 0;
  const std::optional<std::string>& fault;
  const ButtonHolds& holds;
  const Frame& frame;
  const Sample& sample;
  unsigned eeprom_cycles = 0;
  std::optional<std::string> undo;  // what an undo would put back
  const Shown& shown;
  const std::string& run;  // the server run's name
};

// The state document, with the pin events past `since` (none when 0).
[[nodiscard]] std::string state_json(Machine& machine, const PanelState& panel, std::uint64_t since);

// The LCD's pixels, RGB565 little-endian, row by row; all 0 while it shows nothing.
[[nodiscard]] std::string frame_bytes(const vboard::Panel& panel);

// {"label", "counts": [G, R, B, C], "swatch"}.
[[nodiscard]] nlohmann::json sample_json(const Sample& s);

// The catalogue's samples with their chromaticity and swatch; one the sensor cannot produce has
// no swatch and says why it is refused.
[[nodiscard]] nlohmann::json catalogue_json();

}  // namespace sim::web
