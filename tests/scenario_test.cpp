// The scenario language of colorimeter-sim.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "instrument.hpp"
#include "sim/scenario.hpp"
#include "sim/toolkit/samples.hpp"

namespace test {
namespace {

struct DurationCase {
  const char* text;
  std::optional<Time> cycles;
};
void PrintTo(const DurationCase& d, std::ostream* os) {
  *os << d.text;
}
class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, Parse) {
  EXPECT_EQ(sim::parse_duration(GetParam().text), GetParam().cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Durations,
    ::testing::Values(DurationCase{"100us", us(100)}, DurationCase{"30ms", ms(30)},
                      DurationCase{"1.5s", ms(1500)}, DurationCase{"0s", 0}, DurationCase{"10", std::nullopt},
                      DurationCase{"ms", std::nullopt}, DurationCase{"-1s", std::nullopt},
                      DurationCase{"2min", std::nullopt}, DurationCase{"3600s", ms(3'600'000)},
                      DurationCase{"3601s", std::nullopt}, DurationCase{"1e300s", std::nullopt}));

// The four text forms of a sample, as every front-end reads them: label and counts. (Refused
// forms and their messages are rows of the refusal table, tests/sim_inputs_test.py.)
TEST(Samples, EachFormGivesItsLabelAndCounts) {
  struct Case {
    std::vector<std::string> words;
    std::string label;
    std::array<std::uint16_t, 4> counts;  // green, red, blue, clear
  };
  const std::vector<Case> cases = {
      {{"white"}, "white", {1224, 1030, 870, 3150}},
      {{"srgb", "#ffffff"}, "sRGB #FFFFFF", {2280, 2944, 2300, 3150}},  // hex digits in either case
      {{"srgb", "#FFFFFF"}, "sRGB #FFFFFF", {2280, 2944, 2300, 3150}},
      {{"xyY", "0.31", "0.316", "1"}, "xyY 0.31 0.316 1", {2940, 4250, 3142, 3150}},
      {{"0", "65535", "3", "4"}, "counts", {0, 65535, 3, 4}},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto sample = sim::parse_sample(c.words, why);
    ASSERT_TRUE(sample) << c.words[0] << ": " << why;
    EXPECT_EQ(sample->label, c.label);
    const auto& n = sample->counts;
    EXPECT_EQ((std::array<std::uint16_t, 4>{n.green, n.red, n.blue, n.clear}), c.counts) << c.label;
  }
}

class Script : public Instrument {
 protected:
  std::ostringstream out, err;
  sim::Scenario scenario{m, out};
  int run(const std::string& text) {
    std::istringstream in(text);
    return scenario.run(in, "t.scn", err);
  }
};

TEST_F(Script, FailedUntilExitsOneAndShowsTheScreen) {
  EXPECT_EQ(run("until \"never shown\" 500ms\n"), 1);
  EXPECT_NE(err.str().find("t.scn:1: screen did not show \"never shown\" within 500.0 ms"),
            std::string::npos);
  EXPECT_NE(err.str().find("0: Quorvanel  VER 3.0"), std::string::npos);
}

TEST_F(Script, PrintsScreenLedsBeepsAndEeprom) {
  ASSERT_EQ(run("until \"Quorvanel  VER 3.0\" 1s\nscreen\nleds\nwait 200ms\nbeeps\nbeeps\neeprom\n"), 0)
      << err.str();
  const std::string o = out.str();
  EXPECT_EQ(o.rfind("0: Quorvanel  VER 3.0\n1: \n", 0), 0u) << o;
  EXPECT_NE(o.find("9: \n........\nbeep "), std::string::npos) << o;
  EXPECT_NE(o.find(" 120.0\n0000: FF FF FF FF"), std::string::npos) << o;  // one beep, reported once
  EXPECT_NE(o.find("01B0: FF"), std::string::npos);
}

TEST_F(Script, PressDefaultsGiveOneEventEach) {
  ASSERT_EQ(run("until \"Init Quorvanel Mod:\"\nwait 1s\npress 2\npress 2\nuntil \"Num Color = 0002\" 1s\n"
                "press 4\nuntil \"Clear OK\" 5s\n"),
            0)
      << err.str();
}

TEST_F(Script, TraceShowsEachTransactionOrThoseOfOneDevice) {
  ASSERT_EQ(run("trace on\nuntil \"REG_CTL=\" 3s\ntrace off\nwait 3s\n"), 0) << err.str();
  std::string o = out.str();
  EXPECT_EQ(o.substr(o.find(' ', 4) + 1, 20), "S 39W A 80 A 03 A P\n") << o;
  EXPECT_EQ(o.find("S 39W A 84"), std::string::npos);  // traced no further after "trace off"
  // A store: the EEPROM's transactions only, while the sensor is measured before them.
  out.str("");
  ASSERT_EQ(
      run("press 5\nuntil \"y =      0.37\" 10s\ntrace eeprom\npress 0\nuntil \"Num Color = 0000\" 10s\n"
          "press 5\nuntil \"y =      0.37\" 10s\ntrace off\n"),
      0)
      << err.str();
  std::istringstream lines(out.str());
  int traced = 0;
  for (std::string line; std::getline(lines, line); ++traced)
    EXPECT_NE(line.find(" S 50W "), std::string::npos) << line;  // acknowledge polls among them
  EXPECT_GE(traced, 4) << out.str();  // the record read, written, marked, then read back
}

TEST_F(Script, UntilNeverMatchesAHalfDrawnScreen) {
  // The second measurement's screen is being cleared when `until` starts, with the first
  // result's "y =" still on line 6: it must wait for the new result, drawn in full.
  ASSERT_EQ(run("until \"REG_CTL= 000019\" 10s\npress 5\nuntil \"y =      0.37\" 10s\npress 5\n"), 0)
      << err.str();
  ASSERT_TRUE(screen().contains("y =      0.37"));
  const unsigned conversions = board.sensor.conversions();
  ASSERT_EQ(run("until \"y =\" 10s\n"), 0) << err.str();
  EXPECT_GE(board.sensor.conversions() - conversions, 49u);  // the whole measurement ran
  EXPECT_EQ(screen().line(0), "Averaging of Block:");
  EXPECT_EQ(screen().line(5), "x =      0.35");
}

TEST_F(Script, BoardProblemsPrintAsTheyHappenAndFailTheRun) {
  static const std::string problem = "SSP1 used while unpowered";
  auto& timer = board.sched.make_timer([this] { board.problems.report(problem); });
  board.sched.after(timer, ms(15));
  EXPECT_EQ(run("wait 10ms\nwait 10ms\nwait 10ms\n"), sim::code(sim::Exit::BoardProblem));
  EXPECT_EQ(err.str(), "t.scn:2: board: SSP1 used while unpowered\n");
  board.problems.clear();  // reported as intended: not a failure of this test
}

// `until new` ignores what the screen showed when it began; after a power cycle it matches only
// what the restarted firmware draws, whatever the panel kept.
TEST_F(Script, UntilNewWaitsForAPictureDrawnAfterIt) {
  ASSERT_EQ(run("until \"Quorvanel  VER 3.0\" 1s\n"), 0) << err.str();
  const Time splash = m.now();
  EXPECT_EQ(run("until \"Quorvanel  VER 3.0\" 100ms\n"), 0) << err.str();
  EXPECT_LT(m.now() - splash, ms(2));                             // at once: it is on the screen
  EXPECT_EQ(run("until new \"Quorvanel  VER 3.0\" 100ms\n"), 1);  // the splash is never drawn again
  EXPECT_NE(err.str().find("screen did not show \"Quorvanel  VER 3.0\" anew within 100.0 ms"),
            std::string::npos)
      << err.str();
  ASSERT_EQ(run("until \"Quorvanel  VER 3.0\" 1s\n"), 0);  // still shown
  ASSERT_EQ(run("reset\n"), 0);
  const Time reset = m.now();
  ASSERT_EQ(run("until new \"Quorvanel  VER 3.0\" 1s\n"), 0) << err.str();
  EXPECT_GE(m.now() - reset, splash * 9 / 10) << "matched before the restarted firmware drew its splash";
}

// The splash after `reset` is the restarted firmware's own: the start-up beep sounds again with it,
// and the first one still lasted its 120 ms.
TEST_F(Script, ResetPowerCyclesAndPngWritesThePicture) {
  const std::string png = ::testing::TempDir() + "lcd.png";
  ASSERT_EQ(
      run("until \"Test Quorvanel Mod:\" 3s\nreset\nuntil \"Quorvanel  VER 3.0\" 1s\npng " + png + "\n"), 0)
      << err.str();
  const auto beeps = board.beeps();
  ASSERT_EQ(beeps.size(), 2u);
  EXPECT_NEAR(vboard::to_ms(beeps[0].duration), 120.0, 0.7);
  std::ifstream f(png, std::ios::binary);
  char sig[8] = {};
  f.read(sig, 8);
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");
  std::remove(png.c_str());
}

// The docs' table of the scenario commands lists the command table's forms, in its order.
TEST(ScenarioDocs, TableListsEveryFormOfTheCommandTable) {
  std::ifstream in(SOURCE_DIR "/docs/simulator.md");
  ASSERT_TRUE(in);
  std::vector<std::string> documented;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| Command | Effect |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    // The first column's `code` spans; "\|" is a '|' inside the table.
    std::string column;
    for (std::size_t i = 1; i < line.size() && line[i] != '|'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') ++i;
      column += line[i];
    }
    for (std::size_t open = column.find('`'); open != std::string::npos; open = column.find('`', open + 1)) {
      const std::size_t close = column.find('`', open + 1);
      ASSERT_NE(close, std::string::npos) << line;
      documented.push_back(column.substr(open + 1, close - open - 1));
      open = close;
    }
  }
  EXPECT_EQ(documented, sim::scenario_forms());
}

}  // namespace
}  // namespace test
