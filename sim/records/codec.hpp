// The records of an EEPROM image as rows, and rows as the bytes the firmware writes: one
// reading of a record on the host, for colorimeter-records and the browser panel alike. The
// record layout, the field ranges and the erase are the firmware's (app/records.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "drivers/24LCxx.hpp"

namespace records {

using Bytes = std::array<std::uint8_t, kRecordSize>;
using Image = std::vector<std::uint8_t>;

// white: record 0 with the marker and kind 0x45; colour: records 1-49 with the marker and kind
// 0x30; empty: no marker and seven bytes 0x30 after it (as the erase leaves a record) or eight
// 0xFF (a new part's never-written bytes); foreign: anything else, a store cut short among them.
enum class Kind { white, colour, empty, foreign };

[[nodiscard]] std::string_view kind_name(Kind k);
// The kind a name gives, or nullopt.
[[nodiscard]] std::optional<Kind> kind_named(std::string_view name);

// One record. x, y and c in hundredths, clear a count; raw the eight bytes.
struct Row {
  int record = 0;
  Kind kind = Kind::empty;
  std::optional<std::int32_t> x, y, c, clear;
  std::optional<Bytes> raw;  // on import, optional for white, colour and empty
  int line = 0;              // the table line the row starts on (import)
};

// Record n of the image decoded.
[[nodiscard]] Row decode(int record, const Bytes& b);
// The bytes the firmware writes for a white or colour row with these values; for an empty row
// its raw bytes when given (eight 0x30 or eight 0xFF), else eight 0x30 as the erase writes; the
// raw bytes of a foreign row.
[[nodiscard]] Bytes encode(const Row& row);

[[nodiscard]] std::vector<Row> decode_image(const Image& image);
// The image as the firmware's erase leaves a new part.
[[nodiscard]] Image erased_image();
// Writes the rows' records into the image; the other records keep their bytes.
void apply_rows(Image& image, const std::vector<Row>& rows);

// A record's bytes as 16 hexadecimal digits ("4145001F00210C4E"), and back (either case).
[[nodiscard]] std::string hex(const Bytes& b);
[[nodiscard]] std::optional<Bytes> parse_hex(std::string_view s);

// Hundredths as a decimal with two places ("-0.05"), and back: at most two decimals, within
// [lo, hi], or nullopt.
[[nodiscard]] std::string format_hundredths(std::int32_t h);
[[nodiscard]] std::optional<std::int32_t> parse_hundredths(std::string_view s, std::int32_t lo,
                                                           std::int32_t hi);
// Plain decimal digits, no sign, at most six of them, within [0, hi], or nullopt.
[[nodiscard]] std::optional<std::int32_t> parse_count(std::string_view s, std::int32_t hi);

// An image that cannot be read, has the wrong size, or cannot be written.
class ImageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The image's lock (see vboard/image_file.hpp), held while the object lives; ImageError when a
// simulator or another import holds it, or the file cannot be written.
class ImageLock {
 public:
  ImageLock(const std::string& path, std::string_view holder);
  ~ImageLock();
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// The image file at `path` (see vboard/image_file.hpp), or ImageError.
[[nodiscard]] Image load_image(const std::string& path);
// ImageError when save_image could not replace `path`; nothing is changed.
void check_image_writable(const std::string& path);
// Replaces `path` whole with the image, or ImageError with `path` untouched.
void save_image(const std::string& path, const Image& image);

}  // namespace records
