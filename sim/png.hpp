// The LCD's picture as a PNG: the scenario's `png` command and the panel's screenshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vboard/panel.hpp"

namespace sim {

// Writes the LCD to a PNG file; false on an I/O error.
bool write_png(const vboard::Panel& panel, const std::string& path);
// The LCD as the bytes of a PNG file; empty on an error.
[[nodiscard]] std::vector<std::uint8_t> encode_png(const vboard::Panel& panel);

}  // namespace sim
