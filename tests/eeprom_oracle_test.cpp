// The EEPROM oracle the soak and the power-cut test judge the firmware by: it must refuse what
// the part cannot hold after the writes seen, or a broken store would pass both.
#include <gtest/gtest.h>

#include "tools/eeprom_oracle.hpp"

namespace test {
namespace {

using eeprom_oracle::Image;
using eeprom_oracle::Write;

// A write transaction as the bus trace shows it: device address, word address, data.
std::vector<vboard::TraceEvent> transaction(std::size_t address, const std::vector<std::uint8_t>& data,
                                            bool last_acked = true) {
  using K = vboard::TraceEvent::Kind;
  std::vector<vboard::TraceEvent> ev = {
      {.kind = K::Start},
      {.kind = K::Address, .byte = 0xA0, .ack = true},
      {.kind = K::Data, .byte = static_cast<std::uint8_t>(address >> 8), .ack = true},
      {.kind = K::Data, .byte = static_cast<std::uint8_t>(address), .ack = true}};
  for (std::size_t i = 0; i < data.size(); ++i)
    ev.push_back({.kind = K::Data, .byte = data[i], .ack = last_acked || i + 1 < data.size()});
  ev.push_back({.kind = K::Stop});
  return ev;
}

TEST(EepromOracle, ReadsWritesFromTheTraceAndStoresThemAsThePartDoes) {
  const auto w = eeprom_oracle::write_in(transaction(0x3E, {1, 2, 3, 4}));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->address, 0x3Eu);
  EXPECT_FALSE(w->failed);
  // The page write wraps within its 32-byte page: 3 and 4 land at 0x20 and 0x21.
  Image image(64, 0);
  eeprom_oracle::apply(image, *w);
  EXPECT_EQ(image[0x3E], 1);
  EXPECT_EQ(image[0x3F], 2);
  EXPECT_EQ(image[0x20], 3);
  EXPECT_EQ(image[0x21], 4);
  EXPECT_EQ(image[0x40 % 64], 0);
  // An address set before a read writes nothing; an unacknowledged byte fails the write.
  EXPECT_FALSE(eeprom_oracle::write_in(transaction(0x10, {})).has_value());
  EXPECT_TRUE(eeprom_oracle::write_in(transaction(0x10, {7, 8}, false))->failed);
}

TEST(EepromOracle, KnowsTheFirmwaresWritesByWhereTheyGo) {
  using eeprom_oracle::WriteKind;
  const struct {
    std::size_t address, length;
    WriteKind kind;
  } cases[] = {
      {9, 7, WriteKind::AfterMarker},   {1, 7, WriteKind::AfterMarker},     {16, 1, WriteKind::Marker},
      {401, 7, WriteKind::AfterMarker}, {440, 1, WriteKind::Marker},        {448, 1, WriteKind::Unexpected},
      {449, 7, WriteKind::Unexpected},  {0x1A0, 32, WriteKind::Unexpected}, {8, 8, WriteKind::Unexpected},
      {1, 1, WriteKind::Unexpected},    {12, 7, WriteKind::Unexpected}};
  for (const auto& c : cases)
    EXPECT_EQ(eeprom_oracle::kind_of(
                  Write{.address = c.address, .data = std::vector<std::uint8_t>(c.length, 0x30)}),
              c.kind)
        << c.address << " " << c.length;
}

// A store's three writes over record 1; after a cut the record may be as after any of them, or
// unmarked with the bytes of the last write undefined; never marked over other bytes.
TEST(EepromOracle, RefusesARecordNoNumberOfTheWritesLeaves) {
  Image before(64, 0x30);
  before[8] = 0x41;
  const std::vector<Write> writes = {{.address = 8, .data = {0x30}},
                                     {.address = 9, .data = {0x30, 0, 45, 0, 41, 0, 40}},
                                     {.address = 8, .data = {0x41}}};
  const Image whole = eeprom_oracle::after(before, writes);
  EXPECT_TRUE(eeprom_oracle::records_not_as_written(before, writes, whole, false).empty());
  for (std::size_t n = 0; n <= writes.size(); ++n)
    EXPECT_TRUE(
        eeprom_oracle::records_not_as_written(before, writes, eeprom_oracle::after(before, writes, n), true)
            .empty())
        << n;
  // The cut in the cycle of the record's bytes: unmarked, those bytes anything.
  const std::vector<Write> two(writes.begin(), writes.begin() + 2);
  Image cut_in_bytes = eeprom_oracle::after(before, two, 1);
  cut_in_bytes[12] = 0x99;
  EXPECT_TRUE(eeprom_oracle::records_not_as_written(before, two, cut_in_bytes, true).empty());
  EXPECT_FALSE(eeprom_oracle::records_not_as_written(before, two, cut_in_bytes, false).empty());

  Image torn = eeprom_oracle::after(before, two);  // the marker over bytes not all written
  torn[12] = 0x99;
  torn[8] = 0x41;
  EXPECT_EQ(eeprom_oracle::records_not_as_written(before, writes, torn, true),
            std::vector<std::string>{"EEPROM record 1 torn by a power cut"});
  Image stray = whole;  // a record no write reached
  stray[40] = 0;
  EXPECT_EQ(eeprom_oracle::records_not_as_written(before, writes, stray, false),
            std::vector<std::string>{"EEPROM record 5 changed without a write to it"});
  // A failed write may leave any part of itself.
  std::vector<Write> failing = writes;
  failing[1].failed = true;
  EXPECT_TRUE(eeprom_oracle::records_not_as_written(before, failing, torn, false).empty());
}

TEST(EepromOracle, NamesTheFieldsAStoreWroteOtherThanTheScreenShowed) {
  // Bytes 1..7, as the store writes them under no marker.
  const std::vector<std::uint8_t> white = {0x45, 0x00, 37, 0x00, 38, 0x0C, 0x4E};  // x 0.37 y 0.38 C 3150
  EXPECT_EQ(eeprom_oracle::wrong_fields(white, true, {0.37, 0.38, 3150}, 0), "");
  EXPECT_EQ(eeprom_oracle::wrong_fields(white, true, {0.35, 0.38, 3151}, 0), " x C");
  EXPECT_EQ(eeprom_oracle::wrong_fields(white, false, {0.37, 0.38, 1575}, 3150), " kind c");
  // A colour's c is its clear count over the white's, in hundredths: 1575 / 3150 = 0.50. Each
  // value may be a hundredth off (the screen rounds what the record holds).
  const std::vector<std::uint8_t> colour = {0x30, 0xFF, 0xF6, 0x00, 38, 0x00, 50};  // x -0.10
  EXPECT_EQ(eeprom_oracle::wrong_fields(colour, false, {-0.10, 0.38, 1575}, 3150), "");
  EXPECT_EQ(eeprom_oracle::wrong_fields(colour, false, {-0.10, 0.40, 1700}, 3150), " y c");
  // Values beyond a field are stored clamped to it: x -400.00 as -327.68 (0x8000), y 400.00 as
  // 327.67, c 700.00 as 655.35, a white's count 70000 as 65535.
  const std::vector<std::uint8_t> clamped = {0x30, 0x80, 0x00, 0x7F, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(eeprom_oracle::wrong_fields(clamped, false, {-400.0, 400.0, 70000}, 100), "");
  EXPECT_EQ(eeprom_oracle::wrong_fields(clamped, false, {-327.0, 400.0, 70000}, 100), " x");
  const std::vector<std::uint8_t> bright_white = {0x45, 0x00, 37, 0x00, 38, 0xFF, 0xFF};
  EXPECT_EQ(eeprom_oracle::wrong_fields(bright_white, true, {0.37, 0.38, 70000}, 0), "");
}

}  // namespace
}  // namespace test
