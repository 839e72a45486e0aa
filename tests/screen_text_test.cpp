// The screens' numbers against the host's printf, on large tables of values: the fixed-point
// forms and the zero-filled integers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/screen_text.hpp"

namespace test {
namespace {

// What the screen must show: printf's text when it fits pcBuffer, else "overflow"; "----"
// for a value that is not finite.
std::string expected(int decimals, double v) {
  if (!std::isfinite(v)) return "----";
  char text[64];
  const int n = std::snprintf(text, sizeof text, decimals == 3 ? "%.3f" : "%.2f", v);
  return n < static_cast<int>(sizeof pcBuffer) ? std::string(text) : "overflow";
}

std::vector<double> table() {
  std::vector<double> v;
  auto both_signs = [&](double d) {
    v.push_back(d);
    v.push_back(-d);
  };
  // The grids the screens show: hundredths and thousandths as double and as float widened,
  // and their neighbours one step either side.
  for (int k = 0; k <= 20'000; ++k) {
    for (double d : {k / 100.0, k / 1000.0, static_cast<double>(static_cast<float>(k) / 100.0f),
                     static_cast<double>(static_cast<float>(k) / 1000.0f)}) {
      both_signs(d);
      both_signs(std::nextafter(d, 0.0));
      both_signs(std::nextafter(d, 1e9));
    }
  }
  // Exact ties (odd multiples of 1/8 and 1/16) and the halves between grid points.
  for (int j = 1; j < 4'000; j += 2) {
    both_signs(j / 8.0);
    both_signs(j / 16.0);
    both_signs((j + 0.5) / 100.0);
    both_signs((j + 0.5) / 1000.0);
  }
  // Where a library that rounds twice goes wrong: [0.0045, 0.005) and [0.00045, 0.0005).
  for (int i = 0; i < 500; ++i) both_signs(0.0045 + i * 1e-6);
  for (int i = 0; i < 500; ++i) both_signs(0.00045 + i * 1e-7);
  // pcBuffer's edge: 11 characters fit, 12 do not, also when rounding adds a digit.
  for (double d :
       {99'999'999.99, 99'999'999.994, 99'999'999.995, 99'999'999.996, 100'000'000.0, 9'999'999.999,
        9'999'999.9994, 9'999'999.9995, 9'999'999.99, 9'999'999.995, 999'999.9995, 999'999.999, 1'000'000.0,
        10'000'000.0, 134'217'727.0, 134'217'728.0, 4'294'967'296.0, 1e30})
    both_signs(d);
  // Extremes, zeros and the values that are not finite.
  for (double d : {0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   std::ldexp(1.0, -11), std::ldexp(1.0, -12), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    both_signs(d);
  // Random bit patterns over the magnitudes a screen can show, 2^-14 to 2^28.
  std::mt19937_64 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a failure must reproduce
  for (int i = 0; i < 200'000; ++i) {
    const std::uint64_t exponent = 1023 - 14 + random() % 42;
    v.push_back(std::bit_cast<double>((random() & 0x800F'FFFF'FFFF'FFFFull) | exponent << 52));
  }
  return v;
}

TEST(ScreenNumbers, SameTextAsPrintfOrOverflowOrDashes) {
  int wrong = 0;
  for (double v : table()) {
    for (int decimals : {2, 3}) {
      format_pcBuffer_float(decimals, v);
      const std::string want = expected(decimals, v);
      if (want != pcBuffer && ++wrong <= 20)
        ADD_FAILURE() << std::hexfloat << v << " decimals " << decimals << ": \"" << pcBuffer
                      << "\", printf \"" << want << "\"";
    }
  }
  EXPECT_EQ(wrong, 0);
}

// "%06d", "%05d", "%04d" (and the widths around them) over every value the firmware can pass:
// the counts and record numbers as they come, and any int, negative and extreme ones included,
// as a count cast from a huge unsigned value gives.
TEST(ScreenNumbers, ZeroFilledIntegersAsPrintf) {
  std::vector<int> values;
  for (int v = -1'100'000; v <= 1'100'000; ++v) values.push_back(v);
  for (int digits = 1; digits <= 9; ++digits) {
    const int p = static_cast<int>(std::lround(std::pow(10, digits)));
    for (int d : {p - 1, p, p + 1}) {
      values.push_back(d);
      values.push_back(-d);
    }
  }
  for (int v : {std::numeric_limits<int>::max(), std::numeric_limits<int>::max() - 1,
                std::numeric_limits<int>::min(), std::numeric_limits<int>::min() + 1})
    values.push_back(v);
  std::mt19937 random(11);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a failure must reproduce
  for (int i = 0; i < 200'000; ++i) values.push_back(static_cast<int>(random()));

  int wrong = 0;
  for (unsigned width : {1u, 4u, 5u, 6u, 10u, 11u}) {
    for (int v : values) {
      format_pcBuffer(v, width);
      char want[32];
      std::snprintf(want, sizeof want, "%0*d", static_cast<int>(width), v);
      if (std::string(want) != pcBuffer && ++wrong <= 20)
        ADD_FAILURE() << v << " width " << width << ": \"" << pcBuffer << "\", printf \"" << want << "\"";
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace test
