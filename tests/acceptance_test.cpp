// The acceptance model (app/acceptance.hpp) against the firmware's identification on the
// virtual board: measurements on either side of each edge of the windows, and in and around
// the overlap of two windows, give the same record in both.
#include <array>
#include <cstdio>

#include "app/acceptance.hpp"
#include "app/app.hpp"
#include "board/GLCD.hpp"
#include "instrument.hpp"

namespace test {
namespace {

// Record 0 the white (0.31, 0.33, clear count 3150); record 3 a colour at 0.45, 0.41 and c 0.40
// (expects 1260); record 5 at 0.47, 0.43 and c 0.44 (expects 1386), whose window overlaps record
// 3's in x 0.45-0.47, y 0.41-0.43 and clear counts 1260-1400; record 6 at -0.05, -0.02, c 1.00.
constexpr std::array<std::pair<int, RecordBytes>, 4> kStored{{
    {0, kWhite},
    {3, kColour},
    {5, {0x41, 0x30, 0x00, 0x2F, 0x00, 0x2B, 0x00, 0x2C}},
    {6, {0x41, 0x30, 0xFF, 0xFB, 0xFF, 0xFE, 0x00, 0x64}},
}};

constexpr Windows stored_windows() {
  std::array<RecordBytes, kRecords> records{};
  records.fill(kErasedRecord);
  for (const auto& [n, bytes] : kStored) records[static_cast<std::size_t>(n)] = bytes;
  return windows(records);
}
constexpr Windows kWindows = stored_windows();

// The windows as derived, in hundredths and counts.
static_assert(kWindows.of[3].x == Span{43, 47} && kWindows.of[3].y == Span{39, 43});
static_assert(kWindows.of[3].clear == Span{1146, 1400});
static_assert(kWindows.of[5].clear == Span{1260, 1540});  // 1540: |1540 - 1386| = 154.0 = C / 10
static_assert(kWindows.of[0].clear == Span{2864, 3500});
static_assert(kWindows.of[6].x == Span{-7, -3});
static_assert(overlap(kWindows.of[3], kWindows.of[5]).clear == Span{1260, 1400});
static_assert(kWindows.of[1].empty());

struct Probe {
  int x, y;  // hundredths
  std::uint32_t C;
  int record;  // -1: "Find NO OK"
};
void PrintTo(const Probe& p, std::ostream* os) {
  *os << p.x << ", " << p.y << ", " << p.C;
}

class Model : public Instrument, public ::testing::WithParamInterface<Probe> {};

TEST_P(Model, AgreesWithTheFirmware) {
  boot();
  for (const auto& [n, bytes] : kStored) put(static_cast<std::size_t>(n), bytes);
  const Probe p = GetParam();
  m.call([&] {
    x = static_cast<float>(p.x) / kHundred;  // as the measurement's rounding leaves it
    y = static_cast<float>(p.y) / kHundred;
    C = p.C;
    Data_valid = 1;
    GLCD_Clear(White);
    GLCD_SetTextColor(Black);
    Find_I2C_Memory();
  });
  char expected[16];
  std::snprintf(expected, sizeof expected, "Num = %04d", p.record);
  const std::string shown = screen().line(3);
  EXPECT_EQ(shown, p.record < 0 ? "Find NO OK" : expected) << "the firmware";
  EXPECT_EQ(identified_record(kWindows, p.x, p.y, p.C), p.record) << "the model";
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Model,
    ::testing::Values(
        // Record 3's edges, at a clear count that record 5 refuses.
        Probe{42, 41, 1200, -1}, Probe{43, 41, 1200, 3}, Probe{47, 41, 1200, 3}, Probe{48, 41, 1200, -1},
        Probe{45, 38, 1200, -1}, Probe{45, 39, 1200, 3}, Probe{45, 43, 1200, 3}, Probe{45, 44, 1200, -1},
        Probe{45, 41, 1145, -1}, Probe{45, 41, 1146, 3}, Probe{45, 41, 1400, 3},
        // Past record 3's brightness, still inside record 5's window.
        Probe{45, 41, 1401, 5},
        // Both accept: the lower record wins; beyond record 3's corner, record 5 alone.
        Probe{46, 42, 1300, 3}, Probe{47, 43, 1260, 3}, Probe{48, 43, 1300, 5}, Probe{47, 44, 1300, 5},
        // Record 5's far edges; 1540 agrees by equality.
        Probe{49, 45, 1540, 5}, Probe{49, 45, 1541, -1}, Probe{50, 45, 1500, -1}, Probe{49, 46, 1500, -1},
        Probe{49, 45, 1259, -1},
        // The white, and a colour at negative chromaticity.
        Probe{33, 31, 2864, 0}, Probe{33, 31, 2863, -1}, Probe{29, 35, 3500, 0}, Probe{29, 35, 3501, -1},
        Probe{-7, -2, 3150, 6}, Probe{-8, -2, 3150, -1}, Probe{-3, 0, 3150, 6}, Probe{-3, 1, 3150, -1}));

TEST(Shadowing, ALaterWindowInsideTheEarlierOnesTogether) {
  constexpr auto shadow_of = [](std::array<RecordBytes, 4> r) {
    std::array<RecordBytes, kRecords> records{};
    records.fill(kErasedRecord);
    for (std::size_t i = 0; i < r.size(); ++i) records[i] = r[i];
    const Windows w = windows(records);
    return shadowed(w.of[3], w.of, 3);
  };
  constexpr RecordBytes white = kWhite;
  constexpr RecordBytes at45 = kColour;  // 0.45, 0.41, c 0.40
  constexpr RecordBytes empty = kErasedRecord;
  // The same colour stored twice: the later copy is never found.
  static_assert(shadow_of({white, at45, empty, at45}));
  // Two earlier windows that cover it only together: brighter and darker halves of its range.
  constexpr RecordBytes dim = with(kColour, 7, {0x25});     // c 0.37
  constexpr RecordBytes bright = with(kColour, 7, {0x2B});  // c 0.43
  static_assert(shadow_of({white, dim, bright, at45}));
  // One of them alone leaves part of it free; so does an earlier window one hundredth away.
  static_assert(!shadow_of({white, dim, empty, at45}));
  constexpr RecordBytes beside = with(kColour, 3, {0x2E});  // x 0.46
  static_assert(!shadow_of({white, beside, empty, at45}));
  SUCCEED();
}

}  // namespace
}  // namespace test
