// The EEPROM oracle: what the writes seen on the bus may leave in the part. The soak checks
// every step against it and the power-cut test every cut. A write is stored as the part stores
// a page write (from its address on, wrapping within its 32-byte page); a power cut may stop
// the writes after any of them, and leaves the bytes of the write whose cycle it cut undefined;
// a write the part did not acknowledge whole may leave any part of itself.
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
// An acknowledge poll: START and the EEPROM's write address, refused (then STOP), or answered
// and followed by a word address alone (S 50W A 00 A 18 A P).
enum class Poll { None, Answered, Refused };
[[nodiscard]] Poll poll_in(const std::vector<vboard::TraceEvent>& transaction);
// The transaction's write; nullopt for a read, another device's transaction, or the address
// set before a read (no data bytes).
[[nodiscard]] std::optional<Write> write_in(const std::vector<vboard::TraceEvent>& transaction);

// `image` with `w` stored in it.
void apply(Image& image, const Write& w);
// `before` with the first `n` of `writes` stored in turn (all of them by default).
[[nodiscard]] Image after(const Image& before, const std::vector<Write>& writes,
                          std::size_t n = static_cast<std::size_t>(-1));

// What the firmware's write is, by where it goes and how long it is.
// The erase writes the spare bytes 400..447 as if they were records 50..55.
enum class WriteKind {
  AfterMarker,  // a record's bytes 1..7 under no marker: a store's record, or the erase's 0x30
  Marker,       // a record's marker alone: 0x30 takes a mark away (store, erase), 0x41 marks
  Unexpected,
};
[[nodiscard]] WriteKind kind_of(const Write& w);
// The record a store's write goes to.
[[nodiscard]] std::size_t record_of(const Write& w);
// Why a write of `kind` carries the wrong bytes ("" when it carries the right ones): a marker
// 0x41 or 0x30.
[[nodiscard]] std::string wrong_bytes(const Write& w, WriteKind kind);

// A measurement's result as the screen showed it, which a store of it writes.
struct Shown {
  double x = 0, y = 0;  // as shown, whole hundredths
  long clear = 0;
};
// The fields a store's record (its bytes 1..7, as its AfterMarker write carries them) holds other
// than the screen showed: " kind", " x", " y", " C" (the white's clear count) or " c" (a colour's
// clear count over the white's `white_clear`). The store clamps each value to its field: x and y
// to -327.68..327.67, c to 655.35, C to 65535.
[[nodiscard]] std::string wrong_fields(const std::vector<std::uint8_t>& record, bool white,
                                       const Shown& shown, long white_clear);

// Each record of `now` that the writes cannot have left so from `before`: unchanged, or as after
// some number of them, or reached by a failed one; after a power cut (`cut`) also unmarked with
// the bytes of the last write undefined. A marked record is always as after some number of the
// writes. One message per record ("EEPROM record N ...").
[[nodiscard]] std::vector<std::string> records_not_as_written(const Image& before,
                                                              const std::vector<Write>& writes,
                                                              const Image& now, bool cut);

}  // namespace eeprom_oracle
