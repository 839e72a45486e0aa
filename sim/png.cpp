/*
 * Turns the panel's picture into an 8-bit RGB PNG in memory and, on request, stores it in a file.
 * encode_png owns the libpng structures and the row buffer, encode feeds them one row at a time,
 * and append collects the bytes libpng hands back. write_png takes the same route and reads an
 * empty result as failure.
 */
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "png.hpp"
#include "sim/toolkit/rgb565.hpp"

namespace sim {

namespace {

// Writes the panel's picture through libpng; false on an error.
// The row buffer is the caller's, so that libpng's longjmp on an error skips no destructor.
bool encode(const vboard::Panel& panel, png_structp png, png_infop info, std::vector<png_byte>& row) {
  // NOLINTNEXTLINE(cert-err52-cpp): libpng reports its errors only by longjmp to this point
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  constexpr unsigned kW = vboard::Panel::kWidth, kH = vboard::Panel::kHeight;
  png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < kH; ++y) {
    for (unsigned x = 0; x < kW; ++x) {
      // While the panel isn't showing, its pixels aren't read and value 0 is used for the whole
      // picture.
      const std::uint16_t p = panel.showing() ? panel.pixel(x, y) : 0;
      const auto rgb = rgb888(p);
      std::copy(rgb.begin(), rgb.end(), row.begin() + static_cast<std::ptrdiff_t>(std::size_t{3} * x));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  return true;
}

void append(png_structp png, png_bytep data, png_size_t length) {
  // The io pointer is the address of encode_png's local vector, set by png_set_write_fn.
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

std::vector<std::uint8_t> encode_png(const vboard::Panel& panel) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = png != nullptr && info != nullptr;
  if (ok) {
    png_set_write_fn(png, &out, append, nullptr);
    std::vector<png_byte> row(std::size_t{vboard::Panel::kWidth} * 3);
    ok = encode(panel, png, info, row);
  }
  png_destroy_write_struct(&png, &info);
  // Drops the bytes written before a failure, so that empty alone signals an error.
  if (!ok) out.clear();
  return out;
}

bool write_png(const vboard::Panel& panel, const std::string& path) {
  const std::vector<std::uint8_t> bytes = encode_png(panel);
  if (bytes.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; its result also
  // reveals buffered data that couldn't be flushed.
  return std::fclose(f) == 0 && written;
}

}  // namespace sim
