/*
 * Turns the panel's pixels back into a grid of characters with their colours. Each cell is split
 * into two colours, and the bit pattern of either one is looked up in a table built from the
 * board's font. A Screen reads its whole grid in the constructor, while ScreenReader keeps a copy
 * of the pixels and reads again only the cells that differ from it. The text queries and the
 * comparison use the stored cells and never go back to the panel.
 */
#include "screen.hpp"

#include <cstring>
#include <map>

#include "board/Font_16x24_h.hpp"

namespace sim {

namespace {

constexpr int kW = 16, kH = 24, kGlyphs = 112;
using Pattern = std::array<std::uint16_t, kH>;

// Built on the first call and kept. The key is a glyph's 24 rows, so a lookup needs every pixel of
// the cell to agree. Glyph g stands for character 32 + g: 'A' (65) is glyph 33, rows 792 to 815 of
// the font.
const std::map<Pattern, char>& glyphs() {
  static const std::map<Pattern, char> table = [] {
    std::map<Pattern, char> m;
    for (int g = 0; g < kGlyphs; ++g) {
      Pattern p{};
      for (int r = 0; r < kH; ++r) p[r] = board::Font_16x24_h[g * kH + r];
      m.emplace(p, static_cast<char>(32 + g));  // first glyph wins should two be alike
    }
    return m;
  }();
  return table;
}

Cell read_cell(const vboard::Panel& panel, int line, int column) {
  const unsigned x0 = static_cast<unsigned>(column * kW), y0 = static_cast<unsigned>(line * kH);
  // One pass: the cell's first colour a, the one other colour b, and where b is. Column by
  // column, as the panel's memory holds a viewer's column contiguously.
  const std::uint16_t a = panel.pixel(x0, y0);
  // b equal to a means that no second colour has been met yet.
  std::uint16_t b = a;
  Pattern where_b{};
  for (int col = 0; col < kW; ++col)
    for (int r = 0; r < kH; ++r) {
      const std::uint16_t p = panel.pixel(x0 + static_cast<unsigned>(col), y0 + static_cast<unsigned>(r));
      if (p == a) continue;
      if (b == a) b = p;
      if (p != b) return {'?', a, a};  // a third colour: not text
      // Bit 0 is the leftmost column, the order the font's rows must share to match: pixels in
      // columns 0 and 2 give 0x0005.
      where_b[r] = static_cast<std::uint16_t>(where_b[r] | 1u << col);
    }
  if (b == a) return {' ', a, a};
  Pattern where_a{};
  // With only two colours in the cell, a lies exactly where b does not.
  for (int r = 0; r < kH; ++r) where_a[r] = static_cast<std::uint16_t>(~where_b[r]);
  auto match = [](const Pattern& p) {
    const auto it = glyphs().find(p);
    return it == glyphs().end() ? -1 : it->second;
  };
  // Text is drawn on white here, so try the non-white colour as the text colour first.
  const bool a_is_text = b == 0xFFFF;
  // Black on white with a white corner pixel has a = 0xFFFF and b = 0, so b is tried first. White
  // text on a colour fails that try and is found by the second, which returns the colours swapped.
  const std::uint16_t first = a_is_text ? a : b, second = a_is_text ? b : a;
  const Pattern& first_pattern = a_is_text ? where_a : where_b;
  const Pattern& second_pattern = a_is_text ? where_b : where_a;
  if (const int ch = match(first_pattern); ch >= 0) return {static_cast<char>(ch), first, second};
  if (const int ch = match(second_pattern); ch >= 0) return {static_cast<char>(ch), second, first};
  return {'?', first, second};
}

}  // namespace

Screen::Screen(const vboard::Panel& panel) : showing_(panel.showing()) {
  for (int l = 0; l < kLines; ++l)
    for (int c = 0; c < kColumns; ++c) cells_[l][c] = read_cell(panel, l, c);
}

// The reference is to the reader's own screen, which the next read updates in place.
const Screen& ScreenReader::read(const vboard::Panel& panel) {
  constexpr std::size_t kSegment = kH * sizeof(std::uint16_t);  // a cell's column of pixels
  const bool first = seen_.empty();
  if (first) seen_.resize(std::size_t{vboard::Panel::kWidth} * vboard::Panel::kHeight);
  screen_.showing_ = panel.showing();
  for (int l = 0; l < Screen::kLines; ++l)
    for (int c = 0; c < Screen::kColumns; ++c) {
      const auto x0 = static_cast<unsigned>(c * kW), y0 = static_cast<unsigned>(l * kH);
      // The first read must match every cell: the new copy is all zeros, so black pixels would
      // otherwise pass as unchanged.
      bool changed = first;
      for (unsigned x = x0; x < x0 + kW; ++x) {
        const std::uint16_t* now = panel.column(x) + y0;
        // cppcheck-suppress cppcheckError ; cppcheck 2.10 gives up on this copy (cyclic reverse analysis)
        std::uint16_t* before = &seen_[std::size_t{x} * vboard::Panel::kHeight + y0];
        if (std::memcmp(now, before, kSegment) == 0) continue;
        // The loop goes on after a difference so that the copy is brought up to date in every
        // column. A column left stale could later change back to its old value and hide that
        // change.
        std::memcpy(before, now, kSegment);
        changed = true;
      }
      if (changed) screen_.cells_[l][c] = read_cell(panel, l, c);
    }
  return screen_;
}

std::string Screen::line(int n) const {
  std::string s;
  for (const auto& c : cells_[n]) s += c.ch;
  // On a blank line the search gives npos, and npos + 1 wraps to 0, so the whole string is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string Screen::text(int line, int column, int length) const {
  std::string s;
  for (int c = column; c < column + length && c < kColumns; ++c) s += cells_[line][c].ch;
  return s;
}

bool Screen::contains(const std::string& s) const {
  // Lines are searched one by one with their trailing blanks, so a match cannot run from one line
  // into the next.
  for (int l = 0; l < kLines; ++l)
    if (text(l, 0, kColumns).find(s) != std::string::npos) return true;
  return false;
}

std::string Screen::dump() const {
  std::string out;
  for (int l = 0; l < kLines; ++l) out += std::to_string(l) + ": " + line(l) + "\n";
  return out;
}

// Backgrounds are not compared, though a blank cell's colour is its background and so does count.
bool Screen::operator==(const Screen& other) const {
  for (int l = 0; l < kLines; ++l)
    for (int c = 0; c < kColumns; ++c)
      if (cells_[l][c].ch != other.cells_[l][c].ch || cells_[l][c].colour != other.cells_[l][c].colour)
        return false;
  return showing_ == other.showing_;
}

}  // namespace sim
