// The one reading of what the firmware shows (sim/shown.hpp), over the screens a session goes
// through: the log, the panel's state, the soak and the demo all go by it.
#include <cstdio>

#include "instrument.hpp"
#include "sim/shown.hpp"

namespace test {
namespace {

// What the reading makes of a screen, in one line.
std::string described(const sim::Shown& s) {
  // Indexed by the page's integer value, so the names must stay in the enumerators' order; a page
  // added there without a name here would read past the array's end.
  static constexpr const char* kPages[] = {"blank", "version", "result", "identify", "bus error", "other"};
  std::string out = kPages[static_cast<int>(s.page)];
  // Values stay whole hundredths, with no decimal point put back: a y the screen shows as 0.37 is
  // held as 37 and prints as "37". An empty optional gives "----", as the dark sample's step
  // expects.
  const auto hundredths = [](const std::optional<std::int32_t>& v) {
    return v ? std::to_string(*v) : std::string("----");
  };
  // Each part is appended only when the reading holds it, in this fixed order, since the steps
  // compare the whole string; an unexpected extra part fails a step as surely as a missing one.
  if (s.initialised) out += ", initialised";
  if (s.result)
    out += ", result x " + hundredths(s.result->x) + " y " + hundredths(s.result->y) + " clear " +
           std::to_string(s.result->clear);
  if (s.found) out += ", found " + std::to_string(*s.found);
  if (s.record)
    out += std::string(", record ") + std::to_string(*s.record) + (s.read_back ? " read back" : "");
  if (s.refused()) out += ", verdict " + s.verdict;
  return out;
}

class Shown : public Instrument {
 protected:
  [[nodiscard]] std::string now() const { return described(sim::shown(screen())); }
};

// The steps share one instrument and run in order, each starting from what the last one left:
// identify finds record 0 because the step before stored it.
TEST_F(Shown, ReadsEachScreenOfASession) {
  const struct Step {
    const char* what;
    std::function<void()> act;
    const char* expected;
  } steps[] = {
      {"power-up", [this] { until("Quorvanel  VER 3.0", ms(1000)); }, "version"},
      {"start-up", [this] { boot(); }, "other, initialised"},
      {"store before any measurement",
       [this] {
         press(0);
         until("NO Sensor data", ms(2000));
       },
       "blank, verdict NO Sensor data"},
      {"measure the white",
       [this] {
         press(5);
         until("y =", ms(5000));
       },
       "result, result x 35 y 37 clear 3150"},
      {"store it as the white",
       [this] {
         press(0);
         until("Num Color = 0000", ms(2000));
       },
       "result, result x 35 y 37 clear 3150, record 0 read back"},
      {"identify it",
       [this] {
         press(1);
         until("y_e=", ms(5000));
       },
       "identify, found 0"},
      {"select record 1, empty",
       [this] {
         // Selecting a record leaves the identify result standing, so the expected text carries
         // both the found record and the newly selected one.
         press(2);
         until("Num Color = 0001", ms(2000));
       },
       "identify, found 0, record 1 read back"},
      {"measure a dark sample",
       [this] {
         board.sensor.set_sample({0, 0, 0, 0});
         press(5);
         until("y =      ----", ms(5000));
       },
       "result, result x ---- y ---- clear 0"},
      {"store it",
       [this] {
         press(0);
         until("Sample too dark", ms(2000));
       },
       "blank, verdict Sample too dark"},
      {"identify a colour no record holds",
       [this] {
         // Record 0 is the only one stored so far, and this sample is not matched to it: a verdict
         // appears and no "found" part.
         board.sensor.set_sample({1224, 1400, 300, 2000});
         press(1);
         until("Find NO OK", ms(5000));
       },
       "identify, verdict Find NO OK"},
      {"identify without the EEPROM",
       [this] {
         // Nothing plugs the EEPROM back in, so this step has to stay last.
         board.eeprom.faults.absent = true;
         press(1);
         until("Error I2C Bus", ms(5000));
       },
       "bus error"},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(now(), s.expected) << s.what << ":\n" << screen().dump();
  }
  board.problems.clear();  // the unplugged EEPROM
}

}  // namespace
}  // namespace test
