// The fault matrix: a fault at one phase of one operation, and the outcome the operator sees.
// A failed transfer always ends on the bus-error screen (never in a result, a record or an
// "OK" built from it), and is the last transfer on the bus; a sensor that answers but gives no
// usable reading ends in "NO Sensor data"; a fault on a device the operation does not use
// changes nothing. In every case the records the operation is not writing stay byte for byte
// as they were, and the record a store writes is either as it was, unmarked, or (when the
// store got past its last write) the new one.
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/records.hpp"
#include "drivers/24LCxx.hpp"
#include "drivers/knop.hpp"
#include "instrument.hpp"

namespace test {
namespace {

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

constexpr std::uint8_t kSensor = 0x39, kEeprom = 0x50;

// The stores: the white tile (0.35, 0.37, 3300) as the white reference into record 0, over an
// older white; a colour (0.45, 0.41, 1260, so c 0.40 of the older white's 3150) into record 5,
// over an older colour. Record 3 holds the white tile itself as a colour (c 1.00), so an
// identification reads records 0 to 3 and finds record 3.
constexpr Record kOldWhite = kWhite;
constexpr Record kNewWhite = {0x41, 0x45, 0x00, 0x23, 0x00, 0x25, 0x0C, 0xE4};
constexpr Record kOldColour = with(kColour, 2, {0x00, 0x30, 0x00, 0x2A});
constexpr Record kNewColour = kColour;
constexpr Record kTileColour = {0x41, 0x30, 0x00, 0x23, 0x00, 0x25, 0x00, 0x64};
constexpr std::size_t kColourRecord = 5;

enum class Store { White, Colour };

struct FaultRow {
  std::string name;
  int button;  // the operation; -1: start-up
  std::function<void(vboard::Board&)> inject;
  Trigger trigger;
  Outcome outcome;
  const char* done = "";        // what the screen shows when the operation went well (NoEffect)
  const char* wire = "";        // the failed transaction as the trace shows it ("": not checked)
  int erased_records = 0;       // with button 4: the records it erased before the fault stopped it
  Store store = Store::Colour;  // with button 0: what it stores
  bool unfinished = false;      // the store cannot have reached its marker: old or unmarked only
  int after_writes = 0;         // > 0: the fault goes in as the n-th EEPROM write phase ends
  bool stored = false;          // the bus-error screen says "Record stored": only its read-back failed
};
void PrintTo(const FaultRow& r, std::ostream* os) {
  *os << r.name;
}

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
};

TEST_P(FaultMatrix, Outcome) {
  const FaultRow& row = GetParam();
  const Trigger& t = row.trigger;
  put(0, kOldWhite);
  put(3, kTileColour);
  put(kColourRecord, kOldColour);
  const bool storing = row.button == 0;
  const bool white = row.store == Store::White;
  const std::size_t target = white ? 0 : kColourRecord;
  const Record old = white ? kOldWhite : kOldColour, neu = white ? kNewWhite : kNewColour;
  std::size_t written_from = 0, written_to = 0;  // EEPROM bytes the operation may change
  if (row.button >= 0) {
    boot();
    if (storing) {
      m.call([white] {
        num_Color = white ? 0 : static_cast<std::int32_t>(kColourRecord);
        addr_mem_i2C = num_Color * kRecordSize;
        x = white ? 0.35f : 0.45f;
        y = white ? 0.37f : 0.41f;
        C = white ? 3300 : 1260;
        Data_valid = 1;
      });
      written_from = kRecordSize * target;
      written_to = written_from + kRecordSize;
    }
  }
  const auto before = board.eeprom.contents();
  const std::size_t m0 = board.i2c0.trace().size();

  int writes_seen = 0;
  if (row.after_writes > 0) {
    // Write phases that send bytes: the acknowledge polls between them do not count.
    board.i2c0.on_transaction = [&](const std::vector<vboard::TraceEvent>& ev) {
      if (ev.size() > 2 && ev[1].kind == vboard::TraceEvent::Kind::Address && ev[1].byte == kEeprom << 1 &&
          !answered_poll(vboard::format_trace(ev)) && ev[2].kind == vboard::TraceEvent::Kind::Data &&
          ++writes_seen == row.after_writes)
        row.inject(board);
    };
  } else if (t.count == 0 && t.after_ms == 0) {
    row.inject(board);
  }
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
    case Outcome::ErrorRead: {
      until("Error I2C Bus", ms(10'000));
      EXPECT_EQ(screen().line(1), row.outcome == Outcome::ErrorWrite ? "Error write" : "Error read");
      EXPECT_EQ(screen().cell(0, 0).colour, 0xF800);
      EXPECT_EQ(screen().line(2), row.stored ? "Record stored" : "");
      // Halted there: nothing more goes on the bus, and a press is not served.
      const std::size_t beeps_before = beeps().size();
      const sim::Screen shown = screen();
      const std::size_t traced = board.i2c0.trace().size();
      press(2);
      run_ms(300);
      EXPECT_EQ(board.i2c0.trace().size(), traced);
      EXPECT_EQ(flagn_kn2, 1);  // the tick runs on and takes the press; nobody serves it
      EXPECT_EQ(beeps().size(), beeps_before);
      EXPECT_EQ(screen(), shown);
      if (*row.wire != '\0') {
        EXPECT_EQ(transactions(board.i2c0.trace(), m0).back(), row.wire);
      }
      break;
    }
    case Outcome::NoSensorData:
      until("NO Sensor data", ms(10'000));
      EXPECT_EQ(Data_valid, 0);
      break;
    case Outcome::NoEffect:
      until(row.done, ms(10'000));
      break;
  }
  board.i2c0.on_transaction = nullptr;
  EXPECT_FALSE(screen().contains("OK")) << screen().dump();  // no "Find OK", "Clear OK" here
  run_ms(700);                                               // whatever the operation had still to write
  const auto& after = board.eeprom.contents();
  for (std::size_t a = 0; a < after.size(); ++a) {
    if (a >= written_from && a < written_to) continue;
    if (row.button == 4 && a / kRecordSize < static_cast<std::size_t>(row.erased_records)) {
      if (a % kRecordSize == kMarkerByte)  // unmarked; a marker never marked keeps its byte
        ASSERT_TRUE(after[a] == kErased || (before[a] != kRecordMarker && after[a] == before[a])) << a;
      else
        ASSERT_EQ(after[a], kErased) << "EEPROM byte " << a;
      continue;
    }
    ASSERT_EQ(after[a], before[a]) << "EEPROM byte " << a;
  }
  if (storing) {
    const Record got = record(target);
    if (row.outcome == Outcome::NoEffect)
      EXPECT_EQ(got, neu);
    else if (row.unfinished)
      EXPECT_TRUE(got == old || got[kMarkerByte] != kRecordMarker)
          << "a store cut short left a marked record";
    else
      EXPECT_TRUE(got == old || got == neu || got[kMarkerByte] != kRecordMarker) << "a marked mixture";
  }
}

void sensor_absent(vboard::Board& b) {
  b.sensor.faults.absent = true;
}
void eeprom_absent(vboard::Board& b) {
  b.eeprom.faults.absent = true;
}

// A store cut short at every byte of each of its writes: the address byte NACKed (k 0: the
// acknowledge polls after the write before it are refused, to their bound) or the k-th byte
// after it (k 1 and 2 refuse the answered poll before it, as often as it is asked), with the fault put in as
// the write phase before it ends. The writes, in order, after the record's read (a colour's after its read of
// the white count too): the marker taken away, bytes 1..7, the marker. Each row's failed transaction is that
// write up to the refused byte.
std::vector<FaultRow> store_cut_rows() {
  static const std::vector<std::vector<std::uint8_t>> kWhiteWrites = {
      {0x00, 0x00, 0x30}, {0x00, 0x01, 0x45, 0x00, 0x23, 0x00, 0x25, 0x0C, 0xE4}, {0x00, 0x00, 0x41}};
  static const std::vector<std::vector<std::uint8_t>> kColourWrites = {
      {0x00, 0x28, 0x30}, {0x00, 0x29, 0x30, 0x00, 0x2D, 0x00, 0x29, 0x00, 0x28}, {0x00, 0x28, 0x41}};
  static std::deque<std::string> wires;  // the rows point into it
  std::vector<FaultRow> rows;
  for (const Store store : {Store::White, Store::Colour}) {
    const bool white = store == Store::White;
    const auto& writes = white ? kWhiteWrites : kColourWrites;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const int earlier = static_cast<int>(w) + (white ? 1 : 2);  // write phases before this write
      for (std::size_t k = 0; k <= writes[w].size(); ++k) {
        // A refused word address byte hits first the answered poll after the write before,
        // which sends that write's word address.
        const auto& sent = w > 0 && k <= 2 ? writes[w - 1] : writes[w];
        std::string wire = k == 0 ? "S 50W NA" : "S 50W A";
        for (std::size_t i = 0; i < k; ++i) {
          char text[8];
          std::snprintf(text, sizeof text, " %02X %s", sent[i], i + 1 == k ? "NA" : "A");
          wire.append(text);
        }
        wire.append(" P");
        wires.push_back(wire);
        FaultRow r{std::string(white ? "store_white" : "store_colour") + "_write" + std::to_string(w + 1) +
                       "_byte" + std::to_string(k),
                   0,
                   [k](vboard::Board& b) {
                     if (k == 0)
                       b.eeprom.faults.nack_addr = true;
                     else
                       b.eeprom.faults.nack_data = static_cast<int>(k);
                   },
                   {},
                   Outcome::ErrorWrite,
                   "",
                   wires.back().c_str(),
                   0,
                   store,
                   true,
                   earlier};
        rows.push_back(std::move(r));
      }
    }
  }
  return rows;
}

std::vector<FaultRow> rows() {
  std::vector<FaultRow> rows = {
      // Start-up: the start test's first write; the initialisation's timing write, after the
      // start test's two reads and the ID read.
      {"start_test_sensor_absent", -1, sensor_absent, {}, Outcome::ErrorWrite, "", "S 39W NA P"},
      {"init_write_nacked",
       -1,
       [](vboard::Board& b) { b.sensor.faults.nack_data = 2; },
       {kSensor, 'R', 3},
       Outcome::ErrorWrite,
       "",
       "S 39W A 81 A 01 NA P"},
      // Measurement: the sensor unplugged for 400 ms (polls fail); a bus error on byte 7 for
      // 0.6 s (only block reads are that long); block replies of count 7 (no good reading
      // within the poll bound); the EEPROM, which it does not use, unplugged.
      {"measure_sensor_unplugged",
       5,
       sensor_absent,
       {kSensor, 'R', 20, 0, 400},
       Outcome::ErrorRead,
       "",
       "S 39W NA P"},
      {"measure_block_bus_error",
       5,
       [](vboard::Board& b) { b.i2c0.faults.error_at_byte = 7; },
       {kSensor, 'R', 20, 0, 600},
       Outcome::ErrorRead,
       "",
       "S 39W A CF A Sr 39R A 08 A C8 A 04 A 06 A"},
      {"measure_block_count_7",
       5,
       [](vboard::Board& b) { b.sensor.wrong_count = 7; },
       {kSensor, 'R', 10},
       Outcome::NoSensorData},
      {"measure_eeprom_absent", 5, eeprom_absent, {}, Outcome::NoEffect, "y =      0.37"},
      // Store of a colour: the EEPROM silent, or refusing the read phase, in the white count's
      // read (nothing written); the read-back; the sensor, not used, unplugged. A white store
      // with the EEPROM unplugged fails at its first write.
      {"store_eeprom_silent",
       0,
       [](vboard::Board& b) { b.eeprom.faults.nack_addr = true; },
       {},
       Outcome::ErrorRead,
       "",
       "S 50W NA P"},
      {"store_white_read",
       0,
       [](vboard::Board& b) { b.eeprom.faults.nack_read = true; },
       {},
       Outcome::ErrorRead,
       "",
       "S 50W A 00 A 00 A Sr 50R NA P"},
      {"store_read_back",
       0,
       [](vboard::Board& b) { b.eeprom.faults.nack_read = true; },
       {kEeprom, 'W', 0},
       Outcome::ErrorRead,
       "",
       "S 50W A 00 A 28 A Sr 50R NA P",
       0,
       Store::Colour,
       false,
       5,
       true},
      {"store_sensor_absent", 0, sensor_absent, {}, Outcome::NoEffect, "c =0.40"},
      {"store_white_eeprom_absent",
       0,
       eeprom_absent,
       {},
       Outcome::ErrorRead,
       "",
       "S 50W NA P",
       0,
       Store::White},
      // Browse: a bus error in the read-back; the sensor, not used, unplugged.
      {"browse_bus_error",
       2,
       [](vboard::Board& b) { b.i2c0.faults.error_at_byte = 2; },
       {},
       Outcome::ErrorRead,
       "",
       "S 50W A 00 A"},
      {"browse_sensor_absent", 2, sensor_absent, {}, Outcome::NoEffect, "Num Color = 0001"},
      // Erase: the EEPROM unplugged for 1.5 s once it has read record 2 (records 0 and 1
      // erased, record 2's seven bytes refused); every write refused at its first data byte, so
      // the first, record 0's marker, is the last transfer and nothing is erased.
      {"erase_eeprom_unplugged",
       4,
       eeprom_absent,
       {kEeprom, 'R', 3, 0, 1500},
       Outcome::ErrorWrite,
       "",
       "S 50W NA P",
       2},
      {"erase_first_write_refused",
       4,
       [](vboard::Board& b) { b.eeprom.faults.nack_data = 3; },
       {},
       Outcome::ErrorWrite,
       "",
       "S 50W A 00 A 00 A 30 NA P",
       0},
      // Identification: arbitration lost in the white count's read (byte 3, its read
      // address), once the measurement is over; a 4 ms drop-out that catches the scan's read
      // of record 1; the EEPROM unplugged from the start (the white count's read fails).
      {"identify_arbitration_lost",
       1,
       [](vboard::Board& b) { b.i2c0.faults.arblost_at_byte = 3; },
       {kEeprom, 'W', 1},
       Outcome::ErrorRead,
       "",
       "S 50W A 00 A 00 A Sr"},
      {"identify_scan_dropout", 1, eeprom_absent, {kEeprom, 'R', 2, 20, 4}, Outcome::ErrorRead},
      {"identify_eeprom_absent", 1, eeprom_absent, {}, Outcome::ErrorRead, "", "S 50W NA P"},
  };
  for (FaultRow& r : store_cut_rows()) rows.push_back(std::move(r));
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& p) { return p.param.name; });

}  // namespace
}  // namespace test
