/*
 * Converts EEPROM records between stored bytes, typed rows and table text. decode_image cuts an
 * image into records and decode classifies each one, while apply_rows sends rows through encode
 * and lays the bytes back at the record's offset. The text parsers answer refused input with
 * nullopt, whereas the lock and file functions throw ImageError with the reason they are given.
 */
#include "codec.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "vboard/image_file.hpp"

namespace records {

namespace {

// The order must follow the enumerators of Kind: kind_name indexes by the enumerator's value, and
// kind_named casts the position found back to a Kind.
constexpr std::array<std::string_view, 4> kKindNames = {"white", "colour", "empty", "foreign"};

// The low 16 bits of a field's value, as the firmware stores them (two's complement for x, y).
[[nodiscard]] std::uint16_t low16(std::int32_t v) {
  // For example, -5 becomes 0xFFFB. Higher bits are dropped without an error, so values must be in
  // range before they come here.
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string_view kind_name(Kind k) {
  return kKindNames[static_cast<std::size_t>(k)];
}

std::optional<Kind> kind_named(std::string_view name) {
  const auto it = std::find(kKindNames.begin(), kKindNames.end(), name);
  if (it == kKindNames.end()) return std::nullopt;
  return static_cast<Kind>(it - kKindNames.begin());
}

Row decode(int record, const Bytes& b) {
  Row r;
  r.record = record;
  // Kept for every kind, so that encode can give back a foreign record or either form of an empty
  // one unchanged.
  r.raw = b;
  // The marker alone does not settle the kind. In record 5, 0x41 followed by seven 0x30 is a
  // colour record, because the colour kind byte is itself 0x30; without the marker the same seven
  // bytes mean empty.
  const bool marked = b[kMarkerByte] == kRecordMarker;
  const auto all = [&b](std::uint8_t v, std::size_t from) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(),
                       [v](auto u) { return u == v; });
  };
  // The erase writes seven bytes 0x30 after a marker it never writes unless it was 0x41, so a
  // part's never-written 0xFF marker stays.
  if ((!marked && all(kErased, 1)) || all(k24LCxxBlank, 0)) {
    r.kind = Kind::empty;
  } else if (marked && record == 0 && b[kKindByte] == kKindWhite) {
    r.kind = Kind::white;
    // White and colour share this field: 0x0C4E is a clear count of 3150 in a white record and a c
    // of 31.50 in a colour record.
    r.clear = get_field(b, kCField);
  } else if (marked && record != 0 && b[kKindByte] == kKindColour) {
    r.kind = Kind::colour;
    r.c = get_field(b, kCField);
  } else {
    // This also catches a white kind byte outside record 0 and a colour kind byte in record 0. The
    // early return leaves the values absent, so stray bytes cannot pass for a measurement.
    r.kind = Kind::foreign;
    return r;
  }
  if (r.kind != Kind::empty) {
    r.x = get_signed(b, kXField);
    r.y = get_signed(b, kYField);
  }
  return r;
}

// White and colour rows are built from their values and ignore raw. The values the kind needs must
// be present, as must raw for a foreign row, or value() throws std::bad_optional_access.
Bytes encode(const Row& row) {
  Bytes b{};
  switch (row.kind) {
    case Kind::empty:
      if (row.raw)
        b = *row.raw;
      else
        b.fill(kErased);
      break;
    case Kind::foreign:
      b = row.raw.value();
      break;
    case Kind::white:
    case Kind::colour:
      b[kMarkerByte] = kRecordMarker;
      b[kKindByte] = row.kind == Kind::white ? kKindWhite : kKindColour;
      put_field(b, kXField, low16(row.x.value()));
      put_field(b, kYField, low16(row.y.value()));
      put_field(b, kCField, low16(row.kind == Kind::white ? row.clear.value() : row.c.value()));
      break;
  }
  return b;
}

std::vector<Row> decode_image(const Image& image) {
  std::vector<Row> rows;
  for (int n = 0; n < kRecords; ++n) {
    Bytes b{};
    std::copy_n(image.begin() + std::ptrdiff_t{n} * kRecordSize, kRecordSize, b.begin());
    rows.push_back(decode(n, b));
  }
  return rows;
}

Image erased_image() {
  Image image(k24LCxxSize, k24LCxxBlank);
  std::fill_n(image.begin(), kEraseEnd, kErased);
  return image;
}

// A row's record number sets the write offset directly, so it must lie within the image. If two
// rows name the same record, the later one stands.
void apply_rows(Image& image, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const Bytes b = encode(r);
    std::copy(b.begin(), b.end(), image.begin() + std::ptrdiff_t{r.record} * kRecordSize);
  }
}

std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (auto v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 0xF];
  }
  return s;
}

std::optional<Bytes> parse_hex(std::string_view s) {
  if (s.size() != std::size_t{2} * kRecordSize) return std::nullopt;
  Bytes b{};
  // cppcheck-suppress unsignedLessThanZero ; a false alarm: i counts up from 0
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    int v = 0;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else
      return std::nullopt;
    b[i / 2] = static_cast<std::uint8_t>(b[i / 2] << 4 | v);
  }
  return b;
}

std::string format_hundredths(std::int32_t h) {
  const std::int32_t a = h < 0 ? -h : h;
  const std::int32_t frac = a % 100;
  // Built with snprintf: GCC 12's LTO warns falsely (stringop-overflow) on chains of operator+.
  std::array<char, 16> text{};
  // The sign comes from h, since -5 / 100 is 0 and would lose it: -5 prints as "-0.05".
  std::snprintf(text.data(), text.size(), "%s%d.%02d", h < 0 ? "-" : "", static_cast<int>(a / 100),
                static_cast<int>(frac));
  return text.data();
}

std::optional<std::int32_t> parse_hundredths(std::string_view s, std::int32_t lo, std::int32_t hi) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  // At most six whole digits keep the result within 32 bits: 999999.99 becomes 99999999. Both "5."
  // and ".5" are refused.
  if (whole.empty() || whole.size() > 6 || !digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos && (frac.empty() || frac.size() > 2 || !digits(frac)))
    return std::nullopt;
  std::int32_t v = 0;
  for (char ch : whole) v = v * 10 + (ch - '0');
  v *= 100;
  if (!frac.empty()) v += (frac[0] - '0') * 10 + (frac.size() == 2 ? frac[1] - '0' : 0);
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parse_count(std::string_view s, std::int32_t hi) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  std::int32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (v > hi) return std::nullopt;
  return v;
}

struct ImageLock::Held {
  vboard::image_file::Lock lock;
};

ImageLock::ImageLock(const std::string& path, std::string_view holder) {
  std::string why;
  auto lock = vboard::image_file::Lock::take(path, holder, why);
  if (!lock) throw ImageError(why);
  held_ = std::make_unique<Held>(Held{std::move(*lock)});
}

// The unique_ptr can delete Held only where that type is complete, so the destructor is defined
// here and not in the header.
ImageLock::~ImageLock() = default;

Image load_image(const std::string& path) {
  auto read = vboard::image_file::read(path, k24LCxxSize);
  if (!read.error.empty()) throw ImageError(read.error);
  return std::move(read.bytes);
}

void check_image_writable(const std::string& path) {
  if (const std::string why = vboard::image_file::check_writable(path); !why.empty()) throw ImageError(why);
}

void save_image(const std::string& path, const Image& image) {
  if (const std::string why = vboard::image_file::write(path, image); !why.empty()) throw ImageError(why);
}

}  // namespace records
