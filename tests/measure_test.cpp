// The averaged measurement, the rounding, and the result screen.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/app.hpp"
#include "instrument.hpp"

namespace test {
namespace {

using vboard::ColourSensor;

// 50 readings whose channels add up to the given sums.
std::vector<ColourSensor::Counts> readings_with_sums(std::uint32_t g, std::uint32_t r, std::uint32_t b,
                                                     std::uint32_t c) {
  std::vector<ColourSensor::Counts> out(50);
  auto spread = [&](std::uint32_t sum, std::uint16_t ColourSensor::Counts::*field) {
    // The remainder goes to the first readings so the sum stays exact. For green, 61,234 / 50 is
    // 1224 with 34 left over, so 34 readings are 1225 and 16 are 1224. A sum above 50 x 65,535
    // would not fit the 16-bit counts.
    for (std::uint32_t i = 0; i < 50; ++i)
      out[i].*field = static_cast<std::uint16_t>(sum / 50 + (i < sum % 50 ? 1 : 0));
  };
  spread(g, &ColourSensor::Counts::green);
  spread(r, &ColourSensor::Counts::red);
  spread(b, &ColourSensor::Counts::blue);
  spread(c, &ColourSensor::Counts::clear);
  return out;
}

class Measure : public Instrument {
 protected:
  void SetUp() override { boot(); }
  void measure() {
    press(5);
    // The wait matches the label alone; the extra 20 ms lets the number after it be drawn before a
    // test reads the line.
    until("y =", ms(5000));
    run_ms(20);
  }
};

TEST_F(Measure, WorkedExampleOnTheResultScreen) {
  // None of the sums is a multiple of 50, so the screen shows that the averages are truncated:
  // blue is 43,549 / 50 = 870.98 and must read 870, clear is 3150.96 and must read 3150.
  board.sensor.script_readings(readings_with_sums(61'234, 51'521, 43'549, 157'548));
  measure();
  const auto s = screen();
  EXPECT_TRUE(shows(s, 0,
                    {"Averaging of Block:", "Green =  001224", "Red =    001030", "Blue =   000870",
                     "Clear =  003150", "x =      0.35", "y =      0.37", "", "", ""}));
  // Column 0 is in the label and column 10 in the value, so both must share the line's colour.
  const std::array<std::uint16_t, 7> colours = {0x0000, 0x07E0, 0xF800, 0x001F, 0x0000, 0x0000, 0x0000};
  for (int l = 0; l < 7; ++l) {
    EXPECT_EQ(s.cell(l, 0).colour, colours[l]) << l;
    EXPECT_EQ(s.cell(l, 10).colour, colours[l]) << l;
  }
  EXPECT_FLOAT_EQ(X, 917.08846f);
  EXPECT_FLOAT_EQ(Y, 960.76338f);
  EXPECT_FLOAT_EQ(Z, 730.98132f);
  // The globals hold the rounded chromaticity: 917.088 / (917.088 + 960.763 + 730.981) = 0.3515,
  // kept as 0.35.
  EXPECT_FLOAT_EQ(x, 0.35f);
  EXPECT_FLOAT_EQ(y, 0.37f);
  EXPECT_EQ(C, 3150u);
}

TEST_F(Measure, StronglyRedGivesNegativeChromaticity) {
  board.sensor.set_sample({300, 1000, 100, 500});
  // Gives the sensor time to finish a conversion of the new sample, so that the average does not
  // begin with a result from the old one.
  run_ms(50);
  measure();
  EXPECT_NEAR(X, 226.311, 0.001);
  EXPECT_NEAR(Y, 75.660, 0.001);
  // The negative Z makes the sum X + Y + Z about -92.498, so x = 226.311 / -92.498 = -2.4467 and y
  // = -0.818, although X and Y are positive.
  EXPECT_NEAR(Z, -394.469, 0.001);
  EXPECT_EQ(screen().line(5), "x =      -2.45");
  EXPECT_EQ(screen().line(6), "y =      -0.82");
}

TEST_F(Measure, EveryBlockReadFollowsAPollThatRead19) {
  const std::size_t m0 = board.i2c0.trace().size();
  measure();
  // Per reading: polls of the control register until one reads 0x13, then the block read.
  const auto& t = board.i2c0.trace();
  int blocks = 0;
  std::uint8_t last_poll = 0;
  for (std::size_t i = m0; i + 4 < t.size(); ++i) {
    if (t[i].kind != vboard::TraceEvent::Kind::Data || i < 2 ||
        t[i - 1].kind != vboard::TraceEvent::Kind::Address)
      continue;
    // A register read is the command byte, a repeated start, the read address, then the value,
    // hence i + 3. A write to the control register has data at i + 2 and is passed over.
    if (t[i].byte == 0x80 && t[i + 2].kind == vboard::TraceEvent::Kind::Address) last_poll = t[i + 3].byte;
    if (t[i].byte == 0xCF) {
      EXPECT_EQ(last_poll, 0x13) << "block read " << blocks;
      // Forgetting the poll makes the next block read need a 0x13 of its own.
      last_poll = 0;
      ++blocks;
    }
  }
  EXPECT_EQ(blocks, 50);
}

TEST_F(Measure, TimeOfOneMeasurement) {
  const unsigned conversions = board.sensor.conversions();
  const std::size_t m0 = board.i2c0.trace().size();
  vboard::Time took = 0;
  m.call([&] {
    const vboard::Time t0 = board.now();
    CONVERSION_Quorvanel_AVERAGE();
    took = board.now() - t0;
  });
  // Bus time: from each START to its STOP; polls: control-register reads.
  vboard::Time bus = 0, start = 0;
  int polls = 0;
  const auto& t = board.i2c0.trace();
  for (std::size_t i = m0; i < t.size(); ++i) {
    if (t[i].kind == vboard::TraceEvent::Kind::Start) start = t[i].when;
    if (t[i].kind == vboard::TraceEvent::Kind::Stop) bus += t[i].when - start;
    if (t[i].kind == vboard::TraceEvent::Kind::Data && t[i].byte == 0x80) ++polls;
  }
  std::printf(
      "measurement: %.1f ms: %d polls (%.1f ms of waits after them), bus %.1f ms; %u conversions of %.0f "
      "ms\n",
      vboard::to_ms(took), polls, polls * 10.0, vboard::to_ms(bus), board.sensor.conversions() - conversions,
      vboard::to_ms(board.sensor.conversion_time()));
  // Each reading waits for a fresh conversion (20 ms) and then 10 ms after the poll that saw
  // it: 20 to 30 ms a reading.
  EXPECT_GT(took, ms(49 * 20));
  EXPECT_LT(took, ms(50 * 30));
}

// A reading polls at most 50 times: a sensor that stops reporting results after `good` readings
// gets exactly 50 polls after the last block read before the measurement ends in "NO Sensor
// data". Once the sensor reports again, measuring works.
class PollBound : public Measure, public ::testing::WithParamInterface<int> {};

TEST_P(PollBound, FiftyPollsAReadingThenNoSensorData) {
  const int good = GetParam();
  const std::size_t m0 = board.i2c0.trace().size();
  int blocks = 0, polls_after_last_block = 0;
  // ev[0] is the START, ev[1] the address and ev[2] the command byte. The sensor is stopped inside
  // the callback so that it takes effect straight after the chosen block read.
  board.i2c0.on_transaction = [&](const std::vector<vboard::TraceEvent>& ev) {
    if (ev.size() < 3 || ev[2].kind != vboard::TraceEvent::Kind::Data) return;
    if (ev[2].byte == 0xCF && ++blocks == good) board.sensor.never_valid = true;
    if (ev[2].byte == 0xCF) polls_after_last_block = 0;
    if (ev[2].byte == 0x80) ++polls_after_last_block;
  };
  // The callback compares after incrementing, so it can never match zero; this case has to stop
  // the sensor beforehand.
  if (good == 0) board.sensor.never_valid = true;
  run_ms(50);
  press(5);
  until("NO Sensor data", ms(5000));
  // The callback refers to this function's locals, and the measurement further down would go on
  // changing the counts.
  board.i2c0.on_transaction = nullptr;
  ASSERT_GT(board.i2c0.trace().size(), m0);
  // A result already waiting when the sensor stops is still read.
  EXPECT_GE(blocks, good);
  EXPECT_LE(blocks, good + 1);
  EXPECT_EQ(polls_after_last_block, 50);
  EXPECT_EQ(Data_valid, 0);
  board.sensor.never_valid = false;
  measure();
  EXPECT_EQ(screen().line(5), "x =      0.35");
  EXPECT_EQ(Data_valid, 1);
}

// Zero fails on the first reading; 30 fails with a partial sum already gathered, which must not
// pass as a measurement.
INSTANTIATE_TEST_SUITE_P(GoodReadingsFirst, PollBound, ::testing::Values(0, 30));

TEST_F(Measure, DarkSampleShowsDashes) {
  board.sensor.set_sample({0, 0, 0, 0});
  run_ms(50);
  measure();
  // With all channels zero the chromaticity is 0 / 0. A NaN is unequal even to itself, so it needs
  // isnan.
  EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(screen().line(5), "x =      ----");
  EXPECT_EQ(screen().line(6), "y =      ----");
  EXPECT_EQ(screen().line(4), "Clear =  000000");
}

struct Rounding {
  float in;
  float out;
};
void PrintTo(const Rounding& r, std::ostream* os) {
  *os << r.in;
}
class Round : public ::testing::TestWithParam<Rounding> {};

TEST_P(Round, ToHundredthsHalvesUpward) {
  EXPECT_EQ(Okrugliator_num_znak(GetParam().in, 100), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, Round,
                         ::testing::Values(Rounding{0.125f, 0.13f}, Rounding{-0.125f, -0.12f},
                                           Rounding{0.005f, 0.01f}, Rounding{0.3149f, 0.31f},
                                           Rounding{0.995f, 1.00f}, Rounding{0.315f, 0.32f},
                                           Rounding{0.351532f, 0.35f}, Rounding{0.368273f, 0.37f},
                                           Rounding{-2.4467f, -2.45f}));

TEST(RoundNonFinite, StaysNonFiniteWithoutUndefinedBehaviour) {
  EXPECT_TRUE(std::isnan(Okrugliator_num_znak(std::numeric_limits<float>::quiet_NaN(), 100)));
  EXPECT_TRUE(std::isinf(Okrugliator_num_znak(std::numeric_limits<float>::infinity(), 100)));
}

// The rounding with its floor and its comparison in double precision.
float rounded_in_double(float vel, std::int32_t num_znak) {
  const float scale = static_cast<float>(num_znak);
  // The product stays in single precision, so both versions start from the same rounded value and
  // only the later steps can differ.
  const float p = vel * scale;
  float temp = static_cast<float>(std::floor(static_cast<double>(p)));
  // For an infinity p - temp is NaN, the comparison is false and the infinity passes through.
  if (static_cast<double>(p - temp) >= 0.5) temp = temp + 1.0f;
  return temp / scale;
}

TEST(RoundSingle, SameBitsAsDoublePrecisionOverTheFloats) {
  int wrong = 0;
  // The counter is 64-bit because a 32-bit one would wrap before passing the limit and never end
  // the loop. The odd step varies the low mantissa bits too, giving about a million patterns of
  // both signs, with subnormals and NaNs among them.
  for (std::uint64_t b = 0; b <= 0xFFFF'FFFF; b += 4093) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(b));
    const float got = Okrugliator_num_znak(v, 100), want = rounded_in_double(v, 100);
    // NaNs match whatever their payload; other results are compared as bits, which also tells -0.0
    // from 0.0.
    const bool same = std::isnan(want)
                          ? std::isnan(got)
                          : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want);
    // Mismatches are all counted, but only the first ten are printed.
    if (!same && ++wrong <= 10) ADD_FAILURE() << std::hexfloat << v << ": " << got << ", in double " << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Format, NumbersThatDoNotFitShowOverflow) {
  format_pcBuffer_float(2, 1e30);
  EXPECT_STREQ(pcBuffer, "overflow");
  format_pcBuffer_float(3, 10'000'000.0);  // 12 characters
  EXPECT_STREQ(pcBuffer, "overflow");
  // With three decimals this takes 11 characters, the longest text that fits; one more digit gives
  // the overflow text above.
  format_pcBuffer_float(3, 9'999'999.0);
  EXPECT_STREQ(pcBuffer, "9999999.000");
  format_pcBuffer_float(2, -std::numeric_limits<double>::infinity());
  EXPECT_STREQ(pcBuffer, "----");
}

}  // namespace
}  // namespace test
