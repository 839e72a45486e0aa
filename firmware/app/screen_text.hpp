// Screen text shared by every screen of the application: the number buffer, its formatting,
// drawing a text, and the busy wait between screens.
//
// Numbers are formatted here rather than by the C library's printf, which would take a tenth of
// the image's flash. "%.2f" and "%.3f" numbers: the exact binary value of the double is rounded to the
// nearest multiple of 0.01 or 0.001, an exact half to the even last digit. That is the text a correctly
// rounding printf gives, it is the same on both builds, and it needs neither floating-point arithmetic nor
// the C library's deep double-to-decimal path.
#pragma once

#include <cstdint>

#include "board/GLCD.hpp"

// Text buffer for every number shown: 11 characters and the terminating NUL.
extern char pcBuffer[12];

// Busy wait of `ticks` passes, about 50 ns each: delay(20000000) takes about one second.
void delay(std::uint32_t ticks);

// The "%0<width>d" text of `value` in pcBuffer, as printf gives it: at least `width`
// characters (1 to 11), the sign among them, zeros after the sign. Every int fits: the longest
// is "-2147483648".
void format_pcBuffer(int value, unsigned width);
// The "%.3f" (decimals 3) or "%.2f" (any other) text of `value` in pcBuffer. A text that would
// not fit shows "overflow"; a value that is not finite (a dark sample's chromaticity) "----".
void format_pcBuffer_float(int decimals, double value);

// Columns of font 1's text grid.
inline constexpr unsigned kTextColumns = 20;

// Every text of the application is drawn in font 1 (16 x 24 cells) at (line, column).
inline void show(unsigned ln, unsigned col, const char* text) {
  GLCD_DisplayString(ln, col, 1, text);
}
// Draws `text` in the `width` cells from (ln, col), blanks after it; a text longer than its
// field fills the field with '*' instead of being cut.
void show_field(unsigned ln, unsigned col, unsigned width, const char* text);
