// Reads the LCD as a person would: the 20 x 10 text grid of the 16 x 24 font, recovered from
// the panel's pixels by matching each cell against the glyphs. A cell that matches no glyph
// reads '?'; a cell of one colour reads ' '.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vboard/panel.hpp"

namespace sim {

struct Cell {
  char ch = ' ';
  std::uint16_t colour = 0xFFFF;  // text colour (the background's for a blank cell)
  std::uint16_t background = 0xFFFF;
};

class Screen {
 public:
  static constexpr int kColumns = 20;
  static constexpr int kLines = 10;

  explicit Screen(const vboard::Panel& panel);

  [[nodiscard]] const Cell& cell(int line, int column) const { return cells_[line][column]; }
  // The line's 20 characters with trailing blanks cut.
  [[nodiscard]] std::string line(int n) const;
  // Text starting at (line, column), `length` characters.
  [[nodiscard]] std::string text(int line, int column, int length) const;
  [[nodiscard]] bool contains(const std::string& s) const;
  // "L: text" for each line.
  [[nodiscard]] std::string dump() const;
  [[nodiscard]] bool showing() const { return showing_; }
  bool operator==(const Screen& other) const;

 private:
  friend class ScreenReader;
  Screen() = default;
  std::array<std::array<Cell, kColumns>, kLines> cells_{};
  bool showing_ = false;
};

// Reads the screen again and again, as an `until` does after each redraw: only the cells whose
// pixels changed since the previous read are matched against the glyphs again. The same text as
// a fresh Screen of the panel, whatever was read before.
class ScreenReader {
 public:
  const Screen& read(const vboard::Panel& panel);

 private:
  Screen screen_;
  std::vector<std::uint16_t> seen_;  // the pixels screen_ was read from, as the panel holds them
};

}  // namespace sim
