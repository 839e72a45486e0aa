// The sample catalogue: each colour the sensor can produce, measured on the instrument, reads
// back as the catalogue's chromaticity; the others are refused.
#include <cmath>
#include <sstream>

#include "app/app.hpp"
#include "instrument.hpp"
#include "sim/catalogue.hpp"
#include "sim/scenario.hpp"

namespace test {
namespace {

class Catalogue : public Instrument {
 protected:
  std::ostringstream out, err;
  sim::Scenario scenario{m, out};

  // Runs one scenario line; false with the message in err when it is refused.
  bool line(const std::string& text) {
    std::istringstream in(text + "\n");
    return scenario.run(in, "t.scn", err) == 0;
  }

  // Measures with button 5 and returns the result screen.
  sim::Screen measure() {
    board.press(5);
    until([](const sim::Screen& s) { return s.line(0).empty(); }, "the screen cleared", ms(1000));
    board.release(5);
    until([](const sim::Screen& s) { return s.line(6).size() == 13; }, "a result", ms(5000));
    return screen();
  }
};

struct Case {
  std::string command;
  double x, y, Y;
};

// The samples the sensor can produce, an sRGB colour and a chromaticity; the catalogue's names
// the sensor cannot produce go to `beyond`.
std::vector<Case> measurable(std::vector<std::string>* beyond = nullptr) {
  std::vector<Case> cases;
  std::string why;
  for (const auto& e : sim::catalogue()) {
    if (sim::counts_from_xyY(e.x, e.y, e.Y, why))
      cases.push_back({"sample " + e.name, e.x, e.y, e.Y});
    else if (beyond != nullptr)
      beyond->push_back(e.name);
  }
  cases.push_back({"sample srgb #FFFFFF  # D65 white", 0.3127, 0.3290, 1.0});
  cases.push_back({"sample xyY 0.45 0.41 0.4", 0.45, 0.41, 0.4});
  return cases;
}

TEST(CatalogueData, WhiteTileFirstAndTheChartsReach) {
  const auto& all = sim::catalogue();
  ASSERT_GE(all.size(), 25u);
  std::string why;
  // The first sample is the white tile the simulator has always shown the sensor.
  const auto tile = sim::counts_from_xyY(all[0].x, all[0].y, all[0].Y, why);
  ASSERT_TRUE(tile);
  EXPECT_EQ(std::tuple(tile->green, tile->red, tile->blue, tile->clear), std::tuple(1224, 1030, 870, 3150));
  // The matrix gives yellow-greens negative counts.
  std::vector<std::string> beyond;
  (void)measurable(&beyond);
  EXPECT_EQ(beyond, (std::vector<std::string>{"foliage", "bluish-green", "yellow-green", "green", "yellow"}));
}

// The measurements in three shards, each on an instrument of its own, so that they run side by side.
constexpr std::size_t kShards = 3;
class CatalogueShard : public Catalogue, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CatalogueShard, ColoursMeasureBackAsTheirChromaticity) {
  const auto cases = measurable();
  boot();
  double worst = 0, worst_unrounded = 0;
  for (std::size_t i = GetParam(); i < cases.size(); i += kShards) {
    const Case& c = cases[i];
    ASSERT_TRUE(line(c.command)) << err.str();
    const sim::Screen s = measure();
    const double x = std::stod(s.text(5, 9, 5)), y = std::stod(s.text(6, 9, 5));
    EXPECT_NEAR(x, c.x, 0.01 + 1e-9) << c.command << "\n" << s.dump();
    EXPECT_NEAR(y, c.y, 0.01 + 1e-9) << c.command << "\n" << s.dump();
    EXPECT_EQ(std::stoi(s.text(4, 9, 6)), std::lround(3150 * c.Y)) << c.command;
    worst = std::max({worst, std::abs(x - c.x), std::abs(y - c.y)});
    // The chromaticity before the instrument rounds it to hundredths.
    const double S = static_cast<double>(::X) + ::Y + ::Z;
    worst_unrounded = std::max({worst_unrounded, std::abs(::X / S - c.x), std::abs(::Y / S - c.y)});
  }
  RecordProperty("worst_xy_error_shown", std::to_string(worst));
  RecordProperty("worst_xy_error_unrounded", std::to_string(worst_unrounded));
}

INSTANTIATE_TEST_SUITE_P(Samples, CatalogueShard, ::testing::Range<std::size_t>(0, kShards));

}  // namespace
}  // namespace test
