#include "screen_text.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "chip/lpc17xx.hpp"

char pcBuffer[12];

namespace {

constexpr std::array<std::uint32_t, 4> kPow10 = {1, 10, 100, 1000};

// IEEE 754 double: sign bit 63, biased exponent bits 52..62, 52 fraction bits.
constexpr unsigned kExponentBias = 1023;
constexpr unsigned kFractionBits = 52;
constexpr unsigned kNotFinite = 0x7FF;
// From 2^27 = 134217728 on, the whole part alone has 9 digits: never fits.
constexpr unsigned kTooLargeExponent = kExponentBias + 27;

void overflow() {
  std::strcpy(pcBuffer, "overflow");
}

// Writes the decimal digits of `v` leftwards, ending just before `end`, at least `width` of
// them (leading zeros); returns where they start.
char* put_digits(char* end, std::uint32_t v, unsigned width) {
  for (unsigned n = 0; n < width || v != 0; ++n) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

void delay(std::uint32_t ticks) {
  chip::spin(ticks);
}

void format_pcBuffer(int value, unsigned width) {
  const bool negative = value < 0;
  // The magnitude in unsigned arithmetic: INT_MIN has no positive int.
  const std::uint32_t magnitude =
      negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  const unsigned cells = width < sizeof pcBuffer ? width : sizeof pcBuffer - 1;
  const unsigned digits = cells > (negative ? 1u : 0u) ? cells - (negative ? 1u : 0u) : 1u;
  char* const end = pcBuffer + sizeof pcBuffer - 1;  // at most 11 characters: "-2147483648"
  *end = '\0';
  char* first = put_digits(end, magnitude, digits);
  if (negative) *--first = '-';
  std::memmove(pcBuffer, first, static_cast<std::size_t>(end - first) + 1);
}

void show_field(unsigned ln, unsigned col, unsigned width, const char* text) {
  char cells[kTextColumns + 1];
  const std::size_t length = std::strlen(text);
  for (unsigned i = 0; i < width && i < kTextColumns; ++i)
    cells[i] = length > width ? '*' : (i < length ? text[i] : ' ');
  cells[width < kTextColumns ? width : kTextColumns] = '\0';
  show(ln, col, cells);
}

void format_pcBuffer_float(int decimals, double value) {
  const unsigned places = decimals == 3 ? 3 : 2;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto exponent = static_cast<unsigned>(bits >> kFractionBits) & 0x7FF;
  if (exponent == kNotFinite) {
    std::strcpy(pcBuffer, "----");
    return;
  }
  if (exponent >= kTooLargeExponent) {
    overflow();
    return;
  }

  // value = mantissa / 2^shift with shift >= 26. From shift 64 on (zero and subnormals among
  // them) the value is below 2^-11, less than half of 0.001: its text is all zeros.
  std::uint32_t whole = 0, fraction = 0;
  const unsigned shift = kExponentBias + kFractionBits - exponent;
  if (shift < 64) {
    const std::uint64_t mantissa = (bits & ((1ull << kFractionBits) - 1)) | (1ull << kFractionBits);
    const std::uint64_t below_one = (1ull << shift) - 1;
    whole = static_cast<std::uint32_t>(mantissa >> shift);
    // The fraction bits (< 2^53) times 10^places (< 2^10) fit 64 bits exactly.
    const std::uint64_t scaled = (mantissa & below_one) * kPow10[places];
    fraction = static_cast<std::uint32_t>(scaled >> shift);
    const std::uint64_t rest = scaled & below_one, half = 1ull << (shift - 1);
    if (rest > half || (rest == half && (fraction & 1) != 0)) ++fraction;
    if (fraction == kPow10[places]) {
      fraction = 0;
      ++whole;
    }
  }

  std::array<char, 16> text{};  // sign, 9 digits, point, 3 decimals, NUL
  char* const end = text.end() - 1;
  char* first = put_digits(end, fraction, places);
  *--first = '.';
  first = put_digits(first, whole, 1);
  if ((bits >> 63) != 0) *--first = '-';  // as printf: "-0.00" for a negative value that rounds to 0
  if (static_cast<std::size_t>(end - first) >= sizeof pcBuffer) {
    overflow();
    return;
  }
  std::memcpy(pcBuffer, first, static_cast<std::size_t>(end - first) + 1);
}
