// The fault matrix: a fault at one phase of one operation, and the outcome the operator sees.
// A failed transfer always ends on the bus-error screen (never in a result, a record or an
// "OK" built from it); a sensor that answers but gives no usable reading ends in "NO Sensor
// data"; a fault on a device the operation does not use changes nothing. In every case the
// records the operation is not writing stay byte for byte as they were.
#include <array>

#include "app/app.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using Record = std::array<std::uint8_t, 8>;

enum class Outcome { ErrorWrite, ErrorRead, NoSensorData, NoEffect };

// Which transfers of the operation go through before the fault goes in: `count` transactions
// addressed to `device` in direction `dir` ('R' the read phase of a write-then-read, 'W' any
// write phase), then `after_ms`. The fault lasts `for_ms` (0: to the end).
struct Trigger {
  std::uint8_t device = 0;
  char dir = 'R';
  int count = 0;
  double after_ms = 0;
  double for_ms = 0;
};

struct FaultRow {
  const char* name;
  int button;  // the operation; -1: start-up
  void (*inject)(vboard::Board&);
  Trigger trigger;
  Outcome outcome;
  const char* done;  // what the screen shows when the operation went well (NoEffect)
};
void PrintTo(const FaultRow& r, std::ostream* os) {
  *os << r.name;
}

constexpr std::uint8_t kSensor = 0x39, kEeprom = 0x50;
constexpr std::size_t kColourRecord = 5;  // the store's target, empty before

class FaultMatrix : public Instrument, public ::testing::WithParamInterface<FaultRow> {
 protected:
  // Transactions to `device` in direction `dir` since trace event `from`.
  [[nodiscard]] int transfers(std::size_t from, std::uint8_t device, char dir) const {
    const auto& t = board.i2c0.trace();
    const std::uint8_t address = static_cast<std::uint8_t>(device << 1 | (dir == 'R' ? 1 : 0));
    int n = 0;
    for (std::size_t i = from; i < t.size(); ++i)
      if (t[i].kind == vboard::TraceEvent::Kind::Address && t[i].byte == address) ++n;
    return n;
  }
  void put(std::size_t n, const Record& r) {
    for (std::size_t i = 0; i < 8; ++i) board.eeprom.poke(8 * n + i, r[i]);
  }
};

TEST_P(FaultMatrix, Outcome) {
  const FaultRow& row = GetParam();
  const Trigger& t = row.trigger;
  // Record 0 a white the white tile does not match (0.31, 0.33, 3150); record 3 the white tile
  // itself as a colour (0.35, 0.37, c 1.00), so an identification reads records 0 to 3.
  put(0, {0x41, 0x45, 0x00, 0x1F, 0x00, 0x21, 0x0C, 0x4E});
  put(3, {0x41, 0x30, 0x00, 0x23, 0x00, 0x25, 0x00, 0x64});
  std::size_t written_from = 0, written_to = 0;  // EEPROM bytes the operation may change
  if (row.button >= 0) {
    boot();
    if (row.button == 0) {
      m.call([] {
        num_Color = kColourRecord;
        addr_mem_i2C = kColourRecord * 8;
        x = 0.45f;
        y = 0.41f;
        C = 1260;
        Data_valid = 1;
      });
      written_from = 8 * kColourRecord;
      written_to = written_from + 8;
    }
    if (row.button == 4) written_to = 448;
  }
  const auto before = board.eeprom.contents();
  const std::size_t m0 = board.i2c0.trace().size();

  if (t.count == 0 && t.after_ms == 0) row.inject(board);
  if (row.button >= 0) press(row.button, row.button == 4 ? ms(2200) : ms(150));
  if (t.count > 0 || t.after_ms > 0) {
    ASSERT_TRUE(m.run_until([&] { return transfers(m0, t.device, t.dir) >= t.count; }, ms(10'000), us(100)));
    run_ms(t.after_ms);
    row.inject(board);
  }
  if (t.for_ms > 0) {
    run_ms(t.for_ms);
    board.sensor.faults = {};
    board.eeprom.faults = {};
    board.i2c0.faults = {};
  }

  switch (row.outcome) {
    case Outcome::ErrorWrite:
    case Outcome::ErrorRead:
      until("Error I2C Bus", ms(10'000));
      EXPECT_EQ(screen().line(1), row.outcome == Outcome::ErrorWrite ? "Error write" : "Error read");
      break;
    case Outcome::NoSensorData:
      until("NO Sensor data", ms(10'000));
      EXPECT_EQ(Data_valid, 0);
      break;
    case Outcome::NoEffect:
      until(row.done, ms(10'000));
      break;
  }
  EXPECT_FALSE(screen().contains("OK")) << screen().dump();  // no "Find OK", "Clear OK" here
  run_ms(300);                                               // whatever the operation had still to write
  const auto& after = board.eeprom.contents();
  for (std::size_t a = 0; a < after.size(); ++a) {
    if (a >= written_from && a < written_to) continue;
    ASSERT_EQ(after[a], before[a]) << "EEPROM byte " << a;
  }
}

void sensor_absent(vboard::Board& b) {
  b.sensor.faults.absent = true;
}
void eeprom_absent(vboard::Board& b) {
  b.eeprom.faults.absent = true;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultMatrix,
    ::testing::Values(
        // Start-up: the start test's first write; the initialisation's timing write, after the
        // start test's two reads and the ID read.
        FaultRow{"start_test_sensor_absent", -1, sensor_absent, {}, Outcome::ErrorWrite, ""},
        FaultRow{"init_write_nacked",
                 -1,
                 [](vboard::Board& b) { b.sensor.faults.nack_data = 2; },
                 {kSensor, 'R', 3},
                 Outcome::ErrorWrite,
                 ""},
        // Measurement: the sensor unplugged for 400 ms (polls fail); a bus error on byte 7 for
        // 0.6 s (only block reads are that long); block replies of count 7 (no good reading
        // within the poll bound); the EEPROM, which it does not use, unplugged.
        FaultRow{
            "measure_sensor_unplugged", 5, sensor_absent, {kSensor, 'R', 20, 0, 400}, Outcome::ErrorRead, ""},
        FaultRow{"measure_block_bus_error",
                 5,
                 [](vboard::Board& b) { b.i2c0.faults.error_at_byte = 7; },
                 {kSensor, 'R', 20, 0, 600},
                 Outcome::ErrorRead,
                 ""},
        FaultRow{"measure_block_count_7",
                 5,
                 [](vboard::Board& b) { b.sensor.wrong_count = 7; },
                 {kSensor, 'R', 10},
                 Outcome::NoSensorData,
                 ""},
        FaultRow{"measure_eeprom_absent", 5, eeprom_absent, {}, Outcome::NoEffect, "y =      0.37"},
        // Store of a colour: the white count's read; the page write cut short at record byte 7
        // (the device keeps what it acknowledged, in the selected record only); the read-back.
        FaultRow{"store_white_read",
                 0,
                 [](vboard::Board& b) { b.eeprom.faults.nack_read = true; },
                 {},
                 Outcome::ErrorRead,
                 ""},
        FaultRow{"store_page_write",
                 0,
                 [](vboard::Board& b) { b.eeprom.faults.nack_data = 10; },
                 {},
                 Outcome::ErrorWrite,
                 ""},
        FaultRow{"store_read_back",
                 0,
                 [](vboard::Board& b) { b.eeprom.faults.nack_read = true; },
                 {kEeprom, 'R', 1, 30},
                 Outcome::ErrorRead,
                 ""},
        FaultRow{"store_sensor_absent", 0, sensor_absent, {}, Outcome::NoEffect, "c =0.40"},
        // Browse: a bus error in the read-back; the sensor, not used, unplugged.
        FaultRow{"browse_bus_error",
                 2,
                 [](vboard::Board& b) { b.i2c0.faults.error_at_byte = 2; },
                 {},
                 Outcome::ErrorRead,
                 ""},
        FaultRow{"browse_sensor_absent", 2, sensor_absent, {}, Outcome::NoEffect, "Num Color = 0001"},
        // Erase: the EEPROM unplugged for 1.5 s after four pages.
        FaultRow{
            "erase_eeprom_unplugged", 4, eeprom_absent, {kEeprom, 'W', 4, 0, 1500}, Outcome::ErrorWrite, ""},
        // Identification: arbitration lost in the white count's read (byte 3, its read
        // address), once the measurement is over; a 4 ms drop-out that catches the scan's read
        // of record 1.
        FaultRow{"identify_arbitration_lost",
                 1,
                 [](vboard::Board& b) { b.i2c0.faults.arblost_at_byte = 3; },
                 {kEeprom, 'W', 1},
                 Outcome::ErrorRead,
                 ""},
        FaultRow{
            "identify_scan_dropout", 1, eeprom_absent, {kEeprom, 'R', 2, 20, 4}, Outcome::ErrorRead, ""}),
    [](const ::testing::TestParamInfo<FaultRow>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace test
