// What the identification accepts for one record: its window. A measurement (x, y, C) is
// accepted when x and y each lie within 0.021 of the record's and the record's expected clear
// count lies within a tenth of the measured C; the first accepting record in rising order is
// the one found. The predicates below are the identification's own (app/identify.cpp), in the
// same single-precision steps; the windows, their overlaps and shadowing are derived from them
// for the host tools (colorimeter-records check, the charts).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "records.hpp"

// Agreement in x and y: a difference of at most 0.021. kChromaTolerance is the largest float
// not above 0.021, so the float comparison decides as the comparison in double precision would.
inline constexpr double kChroma = 0.021;
inline constexpr float kChromaTolerance =
    static_cast<double>(static_cast<float>(kChroma)) <= kChroma
        ? static_cast<float>(kChroma)
        : std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(kChroma)) - 1);
// The brightness tolerance is the measured clear count divided by this.
inline constexpr float kClearDivisor = 10.0f;

// |a - b| in single precision, as fabs gives it: the difference with its sign bit cleared.
[[nodiscard]] constexpr float abs_difference(float a, float b) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(a - b) & 0x7FFF'FFFFu);
}

// A stored x or y field (signed hundredths) as the identification compares it.
[[nodiscard]] constexpr float stored_chroma(std::int32_t field) {
  return static_cast<float>(field) / kHundred;
}

// A measured x or y (a float of whole hundredths) against the stored value.
[[nodiscard]] constexpr bool chroma_agrees(float measured, float stored) {
  return abs_difference(measured, stored) <= kChromaTolerance;
}

// The clear count record `record` expects: record 0 (the white) its stored count, a colour its
// stored c (hundredths) times the white's clear count now in record 0.
[[nodiscard]] constexpr float expected_clear(std::int32_t record, std::uint32_t c_field,
                                             std::uint32_t white) {
  if (record == 0) return static_cast<float>(c_field);
  return static_cast<float>(white) * (static_cast<float>(c_field) / kHundred);
}

// The measured clear count C against the expected one: within C / 10, equality agreeing.
[[nodiscard]] constexpr bool brightness_agrees(std::uint32_t measured, float expected) {
  const float m = static_cast<float>(measured);
  return abs_difference(m, expected) <= m / kClearDivisor;
}

// ---- windows, for the host tools ------------------------------------------------------------

// The measurements the identification can meet: x and y whole hundredths, C an average of
// 16-bit counts.
inline constexpr std::uint32_t kMeasuredClearMax = 65535;

// A closed range of whole numbers; empty when lo > hi.
struct Span {
  std::int32_t lo = 0, hi = -1;
  [[nodiscard]] constexpr bool empty() const { return lo > hi; }
  [[nodiscard]] constexpr bool contains(std::int32_t v) const { return lo <= v && v <= hi; }
  friend constexpr bool operator==(const Span&, const Span&) = default;
};
[[nodiscard]] constexpr Span intersect(Span a, Span b) {
  return {a.lo > b.lo ? a.lo : b.lo, a.hi < b.hi ? a.hi : b.hi};
}

// A record's window: the measured x and y (in hundredths) and clear counts it accepts.
struct Window {
  std::int32_t record = 0;
  Span x, y, clear;
  float expected = 0;  // the clear count it expects
  [[nodiscard]] constexpr bool empty() const { return x.empty() || y.empty() || clear.empty(); }
  [[nodiscard]] constexpr bool accepts(std::int32_t mx, std::int32_t my, std::uint32_t mc) const {
    return x.contains(mx) && y.contains(my) && mc <= kMeasuredClearMax &&
           clear.contains(static_cast<std::int32_t>(mc));
  }
};

// The measured hundredths a stored field accepts: the measurement's float is built as the
// firmware's rounding builds it, a whole number of hundredths divided by 100.
[[nodiscard]] constexpr Span chroma_span(std::int32_t field) {
  const float stored = stored_chroma(field);
  const auto agrees = [&](std::int32_t h) { return chroma_agrees(static_cast<float>(h) / kHundred, stored); };
  Span s{field, field};
  while (agrees(s.lo - 1)) --s.lo;
  while (agrees(s.hi + 1)) ++s.hi;
  if (!agrees(field)) s = {};
  return s;
}

// The measured clear counts 0..kMeasuredClearMax that agree with `expected`: from about
// expected / 1.1 to expected / 0.9, found exactly with the identification's own test.
[[nodiscard]] constexpr Span clear_span(float expected) {
  const auto agrees = [&](std::int64_t count) {
    return count >= 0 && count <= kMeasuredClearMax &&
           brightness_agrees(static_cast<std::uint32_t>(count), expected);
  };
  if (!(expected >= 0) || expected / 1.1f > static_cast<float>(kMeasuredClearMax) + 2) return {};
  auto lo = static_cast<std::int64_t>(expected / 1.1f);
  while (lo > 0 && agrees(lo - 1)) --lo;
  while (lo <= kMeasuredClearMax && !agrees(lo)) ++lo;
  if (lo > kMeasuredClearMax) return {};
  std::int64_t hi = lo;
  while (agrees(hi + 1)) ++hi;
  return {static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)};
}

// The window of record `record` whose 8 bytes are `b`, with the white's clear count `white`;
// empty for a record without the marker, which the identification skips.
[[nodiscard]] constexpr Window window(std::int32_t record, const std::array<std::uint8_t, kRecordSize>& b,
                                      std::uint32_t white) {
  Window w;
  w.record = record;
  if (b[kMarkerByte] != kRecordMarker) return w;
  const auto field = [&](unsigned first) {
    return static_cast<std::uint32_t>(b[first] * 256u + b[first + 1]);
  };
  const auto signed_field = [&](unsigned first) {
    return static_cast<std::int32_t>(static_cast<std::int16_t>(field(first)));
  };
  w.x = chroma_span(signed_field(kXField));
  w.y = chroma_span(signed_field(kYField));
  w.expected = expected_clear(record, field(kCField), white);
  w.clear = clear_span(w.expected);
  return w;
}

// The measurements both windows accept, as a window of the earlier record; empty when none.
[[nodiscard]] constexpr Window overlap(const Window& a, const Window& b) {
  Window w = a.record <= b.record ? a : b;
  w.x = intersect(a.x, b.x);
  w.y = intersect(a.y, b.y);
  w.clear = intersect(a.clear, b.clear);
  return w;
}

// Whether every measurement window `later` accepts is accepted by one of the windows before
// it in `earlier`, so that the identification never reports it. Each x, y cell of the later
// window must have its clear counts covered by the earlier windows together.
template <std::size_t N>
[[nodiscard]] constexpr bool shadowed(const Window& later, const std::array<Window, N>& earlier,
                                      std::size_t count) {
  if (later.empty()) return false;
  for (std::int32_t mx = later.x.lo; mx <= later.x.hi; ++mx)
    for (std::int32_t my = later.y.lo; my <= later.y.hi; ++my) {
      std::int32_t next = later.clear.lo;  // the lowest count not yet covered
      bool moved = true;
      while (next <= later.clear.hi && moved) {
        moved = false;
        for (std::size_t i = 0; i < count; ++i) {
          const Window& e = earlier[i];
          if (e.empty() || !e.x.contains(mx) || !e.y.contains(my) || !e.clear.contains(next)) continue;
          next = e.clear.hi + 1;
          moved = true;
        }
      }
      if (next <= later.clear.hi) return false;
    }
  return true;
}

// The windows of all 50 records of an EEPROM, with the identification's rules around them:
// nothing is found without a white reference (record 0 marked, of kind 0x45), whose clear count
// (record 0's bytes 6 and 7) scales the colours' expected counts.
using RecordBytes = std::array<std::uint8_t, kRecordSize>;
struct Windows {
  bool white = false;
  std::uint32_t white_clear = 0;
  std::array<Window, kRecords> of{};
};
[[nodiscard]] constexpr Windows windows(const std::array<RecordBytes, kRecords>& records) {
  Windows w;
  const RecordBytes& r0 = records[0];
  w.white = holds_white(r0);
  w.white_clear = static_cast<std::uint32_t>(r0[kCField] * 256u + r0[kCField + 1]);
  for (std::int32_t n = 0; n < kRecords; ++n)
    w.of[static_cast<std::size_t>(n)] = window(n, records[static_cast<std::size_t>(n)], w.white_clear);
  return w;
}

// The record the identification reports for a measurement in hundredths and counts: the
// first window that accepts it; -1 for none ("Find NO OK", or "NO White").
[[nodiscard]] constexpr std::int32_t identified_record(const Windows& w, std::int32_t mx, std::int32_t my,
                                                       std::uint32_t mc) {
  if (!w.white) return -1;
  for (const Window& each : w.of)
    if (each.accepts(mx, my, mc)) return each.record;
  return -1;
}
