// The EEPROM oracle: what the writes seen on the bus may leave in the part. The soak checks
// every step against it and the power-cut test every cut. A write is stored as the part stores
// a page write (from its address on, wrapping within its 32-byte page); a power cut may stop
// the writes after any of them; a write the part did not acknowledge whole may leave any part
// of itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vboard/i2c.hpp"

namespace eeprom_oracle {

using Image = std::vector<std::uint8_t>;

// One write transaction to the EEPROM, as the bus trace shows it.
struct Write {
  std::size_t address = 0;         // the word address it sent
  std::vector<std::uint8_t> data;  // the data bytes the part acknowledged
  bool failed = false;             // an address or data byte not acknowledged
};

// Whether an address, or a byte written, of the transaction went unacknowledged.
[[nodiscard]] bool failed(const std::vector<vboard::TraceEvent>& transaction);
// The transaction's write; nullopt for a read, another device's transaction, or the address
// set before a read (no data bytes).
[[nodiscard]] std::optional<Write> write_in(const std::vector<vboard::TraceEvent>& transaction);

// `image` with `w` stored in it.
void apply(Image& image, const Write& w);
// `before` with the first `n` of `writes` stored in turn (all of them by default).
[[nodiscard]] Image after(const Image& before, const std::vector<Write>& writes,
                          std::size_t n = static_cast<std::size_t>(-1));

// What the firmware's write is, by where it goes and how long it is.
enum class WriteKind {
  Record,     // a store's whole record, its marker still erased
  KindByte,   // the white's kind byte alone, after its record
  Marker,     // a record's marker alone, last
  ErasePage,  // a page of the erase
  Unexpected,
};
[[nodiscard]] WriteKind kind_of(const Write& w);
// The record a store's write goes to.
[[nodiscard]] std::size_t record_of(const Write& w);
// Why a write of `kind` carries the wrong bytes ("" when it carries the right ones): the kind
// byte 0x45, the marker 0x41, an erase 0x30 throughout.
[[nodiscard]] std::string wrong_bytes(const Write& w, WriteKind kind);

// A measurement's result as the screen showed it, which a store of it writes.
struct Shown {
  double x = 0, y = 0;  // as shown, whole hundredths
  long clear = 0;
};
// The fields a store's record (its 8 bytes) holds other than the screen showed: " x", " y",
// " C" (the white's clear count) or " c" (a colour's clear count over the white's `white_clear`).
[[nodiscard]] std::string wrong_fields(const std::vector<std::uint8_t>& record, bool white,
                                       const Shown& shown, long white_clear);

// Each record of `now` that the writes cannot have left so from `before`: unchanged, or as after
// some number of them, or reached by a failed one. One message per record ("EEPROM record N
// ..."); `cut` says a power cut ended the writes.
[[nodiscard]] std::vector<std::string> records_not_as_written(const Image& before,
                                                              const std::vector<Write>& writes,
                                                              const Image& now, bool cut);

}  // namespace eeprom_oracle
