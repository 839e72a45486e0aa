// Text display on the 320 x 240 colour LCD (landscape, RGB565).
#pragma once

#include <cstdint>

inline constexpr unsigned WIDTH = 320;
inline constexpr unsigned HEIGHT = 240;

inline constexpr unsigned BG_COLOR = 0;
inline constexpr unsigned TXT_COLOR = 1;

// RGB565 colours of the application.
inline constexpr std::uint16_t White = 0xFFFF;
inline constexpr std::uint16_t Black = 0x0000;
inline constexpr std::uint16_t Red = 0xF800;
inline constexpr std::uint16_t Green = 0x07E0;
inline constexpr std::uint16_t Blue = 0x001F;

// Brings the panel up; leaves its content undefined and the colours as they were.
void GLCD_Init();
// Fills the whole screen with `color`.
void GLCD_Clear(std::uint16_t color);
void GLCD_SetTextColor(std::uint16_t color);
// Draws `s` in the cells (ln, col), (ln, col + 1), ... of font `fi` (0: 6 x 8, 1: 16 x 24),
// every pixel of a cell in text or background colour. No wrapping: cells that would lie
// beyond the screen's edge are skipped.
void GLCD_DisplayString(unsigned ln, unsigned col, std::uint8_t fi, const char* s);
