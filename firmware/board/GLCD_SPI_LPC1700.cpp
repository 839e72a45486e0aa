// Display driver: a 240 x 320 TFT panel controller with the MIPI DCS command set on SSP1.
//
// Wiring: P0.7 SCK1, P0.8 MISO1, P0.9 MOSI1 (SSP1, 12.5 MHz, mode 0); P0.6 chip select, P4.28
// data/command (0 = command byte), P4.29 panel reset, all three active low GPIO outputs.
// Port-0 lines change only through FIOSET/FIOCLR: the tick rewrites port 0's FIOPIN.
//
// The panel is mounted in landscape: MADCTL's row/column exchange (MV) makes it 320 columns by
// 240 rows with (0, 0) at the top left. Pixels go out as 16-bit RGB565 frames (COLMOD 0x55).
#include <array>
#include <cstdint>

#include "Font_16x24_h.hpp"
#include "Font_6x8_h.hpp"
#include "GLCD.hpp"
#include "chip/lpc17xx.hpp"

namespace {

using namespace chip;

// Colours held by the driver: background, text.
std::array<std::uint16_t, 2> Color = {White, Black};

constexpr std::uint32_t kCs = 1u << 6;      // P0.6
constexpr std::uint32_t kDc = 1u << 28;     // P4.28
constexpr std::uint32_t kReset = 1u << 29;  // P4.29

// PINSEL0: P0.7, P0.8, P0.9 to function 10 (SCK1, MISO1, MOSI1); P0.6 stays GPIO.
constexpr std::uint32_t kPinsel0Mask = 0x000F'F000;
constexpr std::uint32_t kPinsel0Ssp1 = 0x000A'8000;
constexpr std::uint32_t kCpsr = 2;  // 25 MHz PCLK / 2 = 12.5 MHz bit clock (SCR 0)

// DCS commands.
enum class Dcs : std::uint8_t {
  SLPOUT = 0x11,
  DISPON = 0x29,
  CASET = 0x2A,
  PASET = 0x2B,
  RAMWR = 0x2C,
  MADCTL = 0x36,
  COLMOD = 0x3A,
};
constexpr std::uint8_t kMadctlLandscape = 0x20;  // MV
constexpr std::uint8_t kColmod16Bit = 0x55;

// Waits in CPU cycles / 5 (chip::spin passes).
constexpr std::uint32_t kResetPulse = 2'000;         // 100 us low
constexpr std::uint32_t kResetRecovery = 2'400'000;  // 120 ms
constexpr std::uint32_t kSleepOutRecovery = 2'400'000;

struct FontInfo {
  unsigned width;
  unsigned height;
};
constexpr std::array<FontInfo, 2> kFonts = {{{6, 8}, {16, 24}}};
constexpr unsigned kGlyphs = 112;

// The SSP bounds both waits itself: as the bus master it shifts its frames out on its own clock,
// which no panel can stall. BSY clears once the 8-frame transmit FIFO has gone out, at most
// 8 x 16 bits at 12.5 MHz = 10.24 us; a FIFO slot frees within one frame, 1.28 us.
void wait_idle() {
  while ((ssp1::SR.read() & ssp1::SR_BSY) != 0) relax();
}

void put_frame(std::uint32_t frame) {
  while ((ssp1::SR.read() & ssp1::SR_TNF) == 0) relax();
  ssp1::DR.write(frame);
}

void select() {
  GPIO0.FIOCLR.write(kCs);
}
void deselect() {
  wait_idle();
  GPIO0.FIOSET.write(kCs);
}

// A command byte with D/C low, then its parameters with D/C high; D/C changes only when the
// shifter is idle because the panel samples it with each byte's last bit.
void command(Dcs cmd) {
  wait_idle();
  GPIO4.FIOCLR.write(kDc);
  put_frame(static_cast<std::uint8_t>(cmd));
  wait_idle();
  GPIO4.FIOSET.write(kDc);
}

void parameter16(std::uint16_t v) {
  put_frame(v >> 8);
  put_frame(v & 0xFF);
}

void simple_command(Dcs cmd, const std::uint8_t* params, unsigned n) {
  select();
  command(cmd);
  for (unsigned i = 0; i < n; ++i) put_frame(params[i]);
  deselect();
}

// Opens the window x0..x1, y0..y1 and starts a memory write; leaves the panel selected and
// the controller in 16-bit frames for the pixels.
void begin_pixels(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
  select();
  command(Dcs::CASET);
  parameter16(static_cast<std::uint16_t>(x0));
  parameter16(static_cast<std::uint16_t>(x1));
  command(Dcs::PASET);
  parameter16(static_cast<std::uint16_t>(y0));
  parameter16(static_cast<std::uint16_t>(y1));
  command(Dcs::RAMWR);
  wait_idle();
  ssp1::CR0.write(ssp1::CR0_DSS_16BIT);
}

void end_pixels() {
  wait_idle();
  ssp1::CR0.write(ssp1::CR0_DSS_8BIT);
  deselect();
}

// Font 1's glyphs are 12 pixels wide, in pixels 2..13 of the 16-pixel cell: its rows are kept
// as 12-bit fields, two rows in three bytes (4032 bytes instead of 5376).
constexpr unsigned kFont1Left = 2;
constexpr std::uint32_t kFont1RowMask = 0xFFF;

constexpr bool font1_fits_12_bits() {
  for (const std::uint16_t row : board::Font_16x24_h)
    if ((row & ~(kFont1RowMask << kFont1Left)) != 0) return false;
  return true;
}
static_assert(font1_fits_12_bits(), "a font 1 glyph has pixels outside columns 2..13");

constexpr std::size_t kFont1PackedSize = board::Font_16x24_h.size() / 2 * 3;
constexpr auto kFont1Packed = [] {
  const auto& rows = board::Font_16x24_h;
  std::array<std::uint8_t, kFont1PackedSize> out{};
  const std::size_t count = rows.size();
  for (std::size_t i = 0; i < count; i += 2) {
    const auto first = static_cast<std::uint32_t>(rows[i] >> kFont1Left);
    const auto second = static_cast<std::uint32_t>(rows[i + 1] >> kFont1Left);
    const std::uint32_t pair = first | second << 12;
    for (std::size_t b = 0; b < 3; ++b) out[i / 2 * 3 + b] = static_cast<std::uint8_t>(pair >> (8 * b));
  }
  return out;
}();

std::uint32_t glyph_row(std::uint8_t fi, unsigned glyph, unsigned row) {
  if (fi == 0) return board::Font_6x8_h[std::size_t{glyph} * 8 + row];
  const unsigned n = glyph * 24 + row;
  const std::uint8_t* p = &kFont1Packed[std::size_t{n} / 2 * 3];
  const std::uint32_t pair =
      p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16;
  return (pair >> (n % 2 * 12) & kFont1RowMask) << kFont1Left;
}

void draw_char(unsigned x, unsigned y, std::uint8_t fi, unsigned char code) {
  const FontInfo f = kFonts[fi];
  unsigned glyph = static_cast<std::uint8_t>(code - 32);
  if (glyph >= kGlyphs) glyph = 0;  // codes without a glyph show as a blank cell
  begin_pixels(x, y, x + f.width - 1, y + f.height - 1);
  for (unsigned row = 0; row < f.height; ++row) {
    const std::uint32_t bits = glyph_row(fi, glyph, row);
    for (unsigned col = 0; col < f.width; ++col)
      put_frame(Color[(bits >> col & 1) != 0 ? TXT_COLOR : BG_COLOR]);
  }
  end_pixels();
}

}  // namespace

void GLCD_Init() {
  syscon::PCONP.set_bits(bits(syscon::Pconp::PCSSP1));
  pincon::PINSEL0.write((pincon::PINSEL0.read() & ~kPinsel0Mask) | kPinsel0Ssp1);

  GPIO0.FIOSET.write(kCs);
  GPIO0.FIODIR.set_bits(kCs);
  GPIO4.FIOSET.write(kDc | kReset);
  GPIO4.FIODIR.set_bits(kDc | kReset);

  ssp1::CR1.write(0);
  ssp1::CR0.write(ssp1::CR0_DSS_8BIT);  // SPI frames, CPOL 0, CPHA 0, SCR 0
  ssp1::CPSR.write(kCpsr);
  ssp1::CR1.write(ssp1::CR1_SSE);

  GPIO4.FIOCLR.write(kReset);
  spin(kResetPulse);
  GPIO4.FIOSET.write(kReset);
  spin(kResetRecovery);

  simple_command(Dcs::SLPOUT, nullptr, 0);
  spin(kSleepOutRecovery);
  simple_command(Dcs::COLMOD, &kColmod16Bit, 1);
  simple_command(Dcs::MADCTL, &kMadctlLandscape, 1);
  simple_command(Dcs::DISPON, nullptr, 0);
}

void GLCD_Clear(std::uint16_t color) {
  begin_pixels(0, 0, WIDTH - 1, HEIGHT - 1);
  for (unsigned i = 0; i < WIDTH * HEIGHT; ++i) put_frame(color);
  end_pixels();
}

void GLCD_SetTextColor(std::uint16_t color) {
  Color[TXT_COLOR] = color;
}

void GLCD_DisplayString(unsigned ln, unsigned col, std::uint8_t fi, const char* s) {
  if (fi >= kFonts.size()) return;
  const FontInfo f = kFonts[fi];
  for (; *s != '\0'; ++s, ++col) {
    const unsigned x = col * f.width;
    const unsigned y = ln * f.height;
    if (x + f.width > WIDTH || y + f.height > HEIGHT) continue;
    draw_char(x, y, fi, static_cast<unsigned char>(*s));
  }
}
