// The display driver on the panel model, read back through the screen reader.
#include <functional>
#include <set>
#include <vector>

#include "board/Font_16x24_h.hpp"
#include "board/Font_6x8_h.hpp"
#include "board/GLCD.hpp"
#include "board/LED.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using Display = Instrument;

// Each glyph is 24 half-words. The set drops duplicates, so two equal glyphs, which nobody could
// tell apart on the panel, would leave fewer than 112 entries.
TEST(Fonts, EveryGlyphOfTheTextFontIsDistinct) {
  std::set<std::vector<std::uint16_t>> seen;
  for (std::size_t g = 0; g < 112; ++g)
    seen.insert({board::Font_16x24_h.begin() + 24 * g, board::Font_16x24_h.begin() + 24 * (g + 1)});
  EXPECT_EQ(seen.size(), 112u);
}

TEST_F(Display, EveryPrintableCharacterReadsBackInItsCellAndColour) {
  boot();
  m.call([] {
    GLCD_Clear(White);
    GLCD_SetTextColor(Blue);
    std::string all;
    for (char ch = 32; ch < 127; ++ch) all += ch;
    for (unsigned line = 0; std::size_t{line} * 20 < all.size(); ++line)
      GLCD_DisplayString(line, 0, 1, all.substr(std::size_t{line} * 20, 20).c_str());
  });
  const auto s = screen();
  for (int i = 0; i < 95; ++i) {
    const auto& cell = s.cell(i / 20, i % 20);
    EXPECT_EQ(cell.ch, static_cast<char>(32 + i)) << i;
    // The space has no ink, so its cell has no text colour to check.
    if (i > 0) {
      EXPECT_EQ(cell.colour, 0x001F) << i;
    }
  }
  EXPECT_TRUE(board.panel.showing());
  EXPECT_EQ(board.panel.madctl(), 0x20);
  EXPECT_EQ(board.panel.colmod(), 0x55);
}

TEST_F(Display, StringsNeitherWrapNorClipAndHideWhatWasUnder) {
  boot();
  m.call([] {
    GLCD_Clear(White);
    GLCD_SetTextColor(Black);
    GLCD_DisplayString(2, 17, 1, "ABCDEF");  // columns 20.. lie beyond the edge: skipped
    GLCD_DisplayString(4, 0, 1, "xxxxxx");
    GLCD_DisplayString(4, 1, 1, "ab");
  });
  EXPECT_EQ(screen().line(2), "                 ABC");
  EXPECT_EQ(screen().line(3), "");
  // The x's under "ab" are gone because a glyph's background is drawn along with its ink.
  EXPECT_EQ(screen().line(4), "xabxxx");
}

// The reader decodes only the cells whose pixels changed: after each of these redraws it must
// read what a fresh look at the panel reads, a change of colour alone included.
TEST_F(Display, AScreenReadAgainReadsWhatAFreshLookReads) {
  boot();
  sim::ScreenReader reader;
  const std::vector<std::function<void()>> redraws = {
      [] {
        GLCD_Clear(White);
        GLCD_SetTextColor(Black);
        GLCD_DisplayString(0, 0, 1, "ABC");
        GLCD_DisplayString(9, 19, 1, "z");
      },
      [] {
        GLCD_SetTextColor(Blue);
        GLCD_DisplayString(0, 1, 1, "B");  // the same glyph in another colour
        GLCD_DisplayString(5, 3, 1, "mid");
      },
      [] { GLCD_DisplayString(0, 2, 1, " "); },
      [] { GLCD_DisplayString(0, 0, 0, "small font"); },  // cells no glyph of the text font matches
      [] { GLCD_Clear(Red); },
  };
  for (std::size_t i = 0; i < redraws.size(); ++i) {
    m.call(redraws[i]);
    const sim::Screen fresh(board.panel);
    EXPECT_TRUE(reader.read(board.panel) == fresh) << "after redraw " << i << ":\n" << fresh.dump();
  }
  m.call(redraws[0]);
  m.call(redraws[1]);
  const sim::Screen& s = reader.read(board.panel);
  EXPECT_EQ(s.line(0), "ABC");
  EXPECT_EQ(s.cell(0, 1).colour, Blue);
  EXPECT_EQ(s.cell(0, 0).colour, Black);
}

TEST_F(Display, SmallFontCellsAreSixByEight) {
  boot();
  m.call([] {
    GLCD_Clear(White);
    GLCD_SetTextColor(Black);
    GLCD_DisplayString(1, 2, 0, "|");
  });
  // The glyph's pixels lie in the cell x 12..17, y 8..15, nowhere else.
  int inside = 0, outside = 0;
  // The scan reaches past the cell on purpose: in the 16x24 font the same line and column would
  // start at x 32, y 24, and its pixels there would count as outside.
  for (unsigned y = 0; y < 40; ++y)
    for (unsigned x = 0; x < 40; ++x)
      if (board.panel.pixel(x, y) == 0x0000) (x >= 12 && x < 18 && y >= 8 && y < 16 ? inside : outside)++;
  // Without this a blank screen would pass.
  EXPECT_GT(inside, 3);
  EXPECT_EQ(outside, 0);
}

TEST_F(Display, LedsByNumberAndNothingOutsideZeroToSeven) {
  boot();
  m.call([] {
    LED_On(0);
    LED_On(7);
    LED_On(8);
    LED_On(-1);
  });
  std::string lit;
  for (int n = 0; n < 8; ++n) lit += board.led(n) ? '*' : '.';
  // Had 8 or -1 wrapped round to another LED, an extra star would show here.
  EXPECT_EQ(lit, "*......*");
  m.call([] { LED_Off(7); });
  EXPECT_FALSE(board.led(7));
}

}  // namespace
}  // namespace test
