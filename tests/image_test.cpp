// The shipped LPC1768 image on the emulated Cortex-M3: every committed scenario and every fault
// scenario gives the same screens, LEDs and EEPROM bytes as the host build, within the stack and
// interrupt budgets; skipping idle loops changes nothing; images that must fail do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/image_core.hpp"
#include "sim/machine.hpp"
#include "sim/scenario.hpp"

namespace test {
namespace {

namespace fs = std::filesystem;
using sim::RunFigures;
using sim::emulator::CortexM3;

constexpr char kImage[] = LPC1768_BUILD_DIR "/colorimeter.elf";
constexpr char kFixtures[] = LPC1768_BUILD_DIR "/fixtures/";

// The image and its fixtures come from the lpc1768 build: without them every test here is
// skipped, with the reason and the commands that build them.
template <class Base>
class OnImage : public Base {
 protected:
  void SetUp() override {
    if (!fs::exists(kImage) || !fs::is_directory(kFixtures)) GTEST_SKIP() << IMAGE_MISSING;
  }
};

// Budgets of the image.
constexpr std::uint32_t kStackPeakBudget = 384;  // bytes of the 512-byte stack
constexpr std::uint64_t kSysTickWorstBudget = 150;
constexpr double kSysTickMeanBudget = 25;
constexpr std::uint64_t kI2c0WorstBudget = 40;

// Beep times differ by the cycle model (the host build counts register accesses
// only, the emulator every instruction): starts agree within 2 % plus 5 ms, lengths within 1 ms
// (the tone's 0.6 ms half-period may fall either side of the end).
constexpr double kBeepStartShare = 0.02, kBeepStartMs = 5.0, kBeepLengthMs = 1.0;
// A trace line's time drifts further where the firmware measures, the busiest code: 5 % plus 5 ms.
constexpr double kTraceShare = 0.05;

CortexM3::DeepestPoint last_deepest;  // of the latest run on the image

struct Outcome {
  std::string out;
  std::string err;
  int rc = 0;
  RunFigures figures;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a scenario on the host build (image empty) or on the image, with `prepare` applied to
// the emulated CPU first.
Outcome run(const fs::path& scenario, bool on_image, const std::function<void(CortexM3&)>& prepare = {}) {
  if (on_image && !fs::exists(kImage))
    ADD_FAILURE() << kImage << " is missing: build the lpc1768 preset first";
  auto m = on_image ? std::make_unique<sim::Machine>(kImage) : std::make_unique<sim::Machine>();
  if (prepare) prepare(*sim::image_core(*m));
  std::ostringstream out, err;
  Outcome r;
  {
    sim::Scenario s(*m, out);
    std::istringstream in(read_file(scenario));
    r.rc = s.run(in, scenario.filename().string(), err);
  }
  r.out = out.str();
  r.err = err.str();
  if (on_image) {
    r.figures = m->figures().value();
    last_deepest = sim::image_core(*m)->deepest();
  }
  for (const auto& p : m->board().problems.list()) ADD_FAILURE() << scenario << ": board reported: " << p;
  return r;
}

struct Beep {
  double start, length;
};

// The output's times, which differ by the cycle model, apart from its text.
struct Timed {
  std::string text;            // everything else; a trace line without its time
  std::vector<Beep> beeps;     // "beep START LENGTH"
  std::vector<double> traced;  // the times of "i2c TIME ..."
};

Timed split_times(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  Timed t;
  while (std::getline(in, line)) {
    Beep b{};
    double when = 0;
    int end = 0;
    // NOLINTBEGIN(cert-err34-c): a line without its numbers is text, as the counts say
    if (std::sscanf(line.c_str(), "beep %lf %lf", &b.start, &b.length) == 2) {
      t.beeps.push_back(b);
    } else if (std::sscanf(line.c_str(), "i2c %lf %n", &when, &end) == 1 && end > 0) {
      t.traced.push_back(when);
      t.text += "i2c " + line.substr(static_cast<std::size_t>(end)) + "\n";
      // NOLINTEND(cert-err34-c)
    } else {
      t.text += line + "\n";
    }
  }
  return t;
}

std::vector<fs::path> scenarios() {
  std::vector<fs::path> all;
  for (const char* dir : {SOURCE_DIR "/sim/scenarios", SOURCE_DIR "/tests/scenarios"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".scn") all.push_back(e.path());
  std::sort(all.begin(), all.end());
  return all;
}

void expect_within_budgets(const RunFigures& f, const std::string& what) {
  EXPECT_LE(f.stack_peak, kStackPeakBudget) << what;
  EXPECT_LE(f.systick.worst, kSysTickWorstBudget) << what;
  EXPECT_LE(f.systick.mean(), kSysTickMeanBudget) << what;
  EXPECT_LE(f.i2c0.worst, kI2c0WorstBudget) << what;
  EXPECT_GT(f.systick.invocations, 0u) << what;
}

class ImageScenario : public OnImage<::testing::TestWithParam<fs::path>> {};

TEST_P(ImageScenario, SameScreensLedsAndEepromAsTheHostBuildWithinBudgets) {
  const Outcome host = run(GetParam(), false);
  const Outcome image = run(GetParam(), true);
  EXPECT_EQ(host.rc, 0) << host.err;  // every scenario runs to its end
  EXPECT_EQ(image.rc, host.rc) << image.err;
  const Timed h = split_times(host.out);
  const Timed i = split_times(image.out);
  EXPECT_EQ(i.text, h.text);
  ASSERT_EQ(i.beeps.size(), h.beeps.size());
  for (std::size_t n = 0; n < h.beeps.size(); ++n) {
    EXPECT_NEAR(i.beeps[n].start, h.beeps[n].start, h.beeps[n].start * kBeepStartShare + kBeepStartMs)
        << "beep " << n;
    EXPECT_NEAR(i.beeps[n].length, h.beeps[n].length, kBeepLengthMs) << "beep " << n;
  }
  ASSERT_EQ(i.traced.size(), h.traced.size());
  for (std::size_t n = 0; n < h.traced.size(); ++n)
    EXPECT_NEAR(i.traced[n], h.traced[n], h.traced[n] * kTraceShare + kBeepStartMs) << "trace line " << n;
  expect_within_budgets(image.figures, GetParam().filename().string());
}

INSTANTIATE_TEST_SUITE_P(Committed, ImageScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& p) { return p.param.stem().string(); });

// The supply takes the picture with it, on both builds: right after `reset` the panel is dark and
// `screen` shows nothing; `until` finds the text the cut took away only once the restarted
// firmware has drawn it again, a whole start-up (the splash alone is a second) later.
class PowerCycle : public OnImage<::testing::TestWithParam<bool>> {};

TEST_P(PowerCycle, ThePanelIsBlankUntilTheFirmwareDrawsAgain) {
  const bool on_image = GetParam();
  auto m = on_image ? std::make_unique<sim::Machine>(kImage) : std::make_unique<sim::Machine>();
  std::ostringstream out, err;
  sim::Scenario s(*m, out);
  const auto run_text = [&](const std::string& text) {
    std::istringstream in(text);
    return s.run(in, "power.scn", err);
  };
  ASSERT_EQ(run_text("until \"REG_CTL= 000001\" 10s\nscreen\n"), 0) << err.str();
  const std::string before = out.str();
  out.str("");
  ASSERT_EQ(run_text("reset\nwait 1ms\nscreen\n"), 0) << err.str();
  const vboard::Time reset_at = m->now() - vboard::kCyclesPerMs;
  std::string blank;
  for (int l = 0; l < sim::Screen::kLines; ++l) blank += std::to_string(l) + ": \n";
  EXPECT_EQ(out.str(), blank);
  EXPECT_FALSE(m->board().panel.showing());
  out.str("");
  ASSERT_EQ(run_text("until \"REG_CTL= 000001\" 10s\nscreen\n"), 0) << err.str();
  EXPECT_GT(m->now() - reset_at, vboard::kCyclesPerSecond);
  EXPECT_EQ(out.str(), before);
  for (const auto& p : m->board().problems.list()) ADD_FAILURE() << "board reported: " << p;
}

INSTANTIATE_TEST_SUITE_P(Builds, PowerCycle, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "image" : "host"; });

class ImageStack : public OnImage<::testing::Test> {};
class ImageFastForward : public OnImage<::testing::Test> {};
class ImageExceptions : public OnImage<::testing::Test> {};
class ImageMachine : public OnImage<::testing::Test> {};

// The worst case the scenarios may miss: a tick taken exactly where thread code runs deepest
// (a number being formatted for the screen), found in a first run and pended there in a rerun.
TEST_F(ImageStack, TickAtTheDeepestPointOfTheDeepestPathStaysWithinBudget) {
  const fs::path showcase = SOURCE_DIR "/sim/scenarios/showcase.scn";
  std::uint32_t initial_sp = 0;
  const Outcome first = run(showcase, true, [&](CortexM3& cpu) {
    cpu.record_deepest(true);
    std::memcpy(&initial_sp, cpu.image().flash().data(), 4);  // vector 0
  });
  const CortexM3::DeepestPoint deepest = last_deepest;
  ASSERT_NE(deepest.pc, 0u);
  const Outcome ticked = run(showcase, true, [&](CortexM3& cpu) { cpu.pend_systick_at(deepest); });
  ASSERT_EQ(ticked.rc, 0) << ticked.err;
  // The frame (32 bytes) and the handler's own stack come on top of the deepest thread point.
  // (The first run's own peak may already hold a tick taken somewhere less deep.)
  EXPECT_GE(ticked.figures.stack_peak, initial_sp - deepest.sp + 32) << "the tick did not land there";
  EXPECT_LE(ticked.figures.stack_peak, kStackPeakBudget);
  std::printf(
      "stack peak %u bytes without, %u bytes with a tick at the deepest point (SP 0x%08X at 0x%08X)\n",
      first.figures.stack_peak, ticked.figures.stack_peak, deepest.sp, deepest.pc);
}

// The fast-forward of idle loops is exact: the same time, instructions, pixels and pins as
// running every instruction (start-up: delay loops, display and bus polls, the display's fill
// loop, the idle main loop).
TEST_F(ImageFastForward, SkippingIdleLoopsChangesNothing) {
  auto state = [](bool fast) {
    sim::Machine m(kImage);
    sim::image_core(m)->fast_forward(fast);
    m.run_for(3 * vboard::kCyclesPerSecond);
    const RunFigures f = m.figures().value();
    std::uint64_t pixels = 0;  // every pixel's value, by its place
    for (unsigned y = 0; y < vboard::Panel::kHeight; ++y)
      for (unsigned x = 0; x < vboard::Panel::kWidth; ++x) pixels = pixels * 31 + m.board().panel.pixel(x, y);
    std::ostringstream s;
    s << m.now() << " " << f.instructions << " " << m.board().panel.generation() << " " << pixels << " "
      << m.board().gpio.log().size() << " " << f.systick.invocations << "\n"
      << sim::Screen(m.board().panel).dump();
    return std::make_pair(s.str(), f.fast_forwarded);
  };
  const auto [fast, skipped] = state(true);
  const auto [slow, none] = state(false);
  EXPECT_EQ(fast, slow);
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(none, 0u);
}

// Loops run by the interpreter instead of Unicorn are exact: the same output, figures, time,
// EEPROM bytes, pixels and captured I2C and GPIO lines as Unicorn running every instruction.
class ImageInterpreter : public OnImage<::testing::TestWithParam<const char*>> {};

TEST_P(ImageInterpreter, RunningLoopsWithoutUnicornChangesNothing) {
  const fs::path scenario = fs::path(SOURCE_DIR "/sim/scenarios") / (std::string(GetParam()) + ".scn");
  std::uint64_t interpreted = 0;
  const auto state = [&](bool interpret) {
    sim::Machine m(kImage);
    sim::image_core(m)->interpreter(interpret);
    const fs::path vcd = fs::path(::testing::TempDir()) /
                         ("interpreter." + std::string(GetParam()) + (interpret ? ".on.vcd" : ".off.vcd"));
    std::string why;
    EXPECT_TRUE(m.board().start_vcd(vcd.string(), vboard::Vcd::kI2c | vboard::Vcd::kGpio, why)) << why;
    std::ostringstream out, err;
    int rc = 0;
    {
      sim::Scenario s(m, out);
      std::istringstream in(read_file(scenario));
      rc = s.run(in, scenario.filename().string(), err);
    }
    EXPECT_TRUE(m.board().stop_vcd());
    const RunFigures f = m.figures().value();
    std::uint64_t pixels = 0;  // every pixel's value, by its place
    for (unsigned y = 0; y < vboard::Panel::kHeight; ++y)
      for (unsigned x = 0; x < vboard::Panel::kWidth; ++x) pixels = pixels * 31 + m.board().panel.pixel(x, y);
    std::ostringstream s;
    s << rc << "\n"
      << out.str() << err.str() << m.now() << " " << f.instructions << " " << f.handler_instructions << " "
      << f.fast_forwarded << " " << f.stack_peak << " " << f.systick.invocations << " "
      << f.systick.instructions << " " << f.systick.worst << " " << f.i2c0.invocations << " "
      << f.i2c0.instructions << " " << f.i2c0.worst << " " << m.board().panel.generation() << " " << pixels
      << " " << m.board().gpio.log().size() << "\n";
    const auto& eeprom = m.board().eeprom.contents();
    s.write(reinterpret_cast<const char*>(eeprom.data()), static_cast<std::streamsize>(eeprom.size()));
    s << read_file(vcd);
    fs::remove(vcd);
    if (interpret) interpreted = sim::image_core(m)->interpreted();
    return s.str();
  };
  const std::string with = state(true);
  const std::string without = state(false);
  EXPECT_GT(interpreted, 0u);
  // Not EXPECT_EQ: the captures are megabytes. Where they part instead.
  const auto at = static_cast<std::size_t>(
      std::mismatch(with.begin(), with.end(), without.begin(), without.end()).first - with.begin());
  EXPECT_TRUE(with == without) << "from byte " << at << ": " << with.substr(at, 200)
                               << "\nagainst: " << without.substr(at, 200);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ImageInterpreter, ::testing::Values("display", "showcase", "buttons"));

// A debugger's points halt the core where and when they do with Unicorn alone: a breakpoint at
// the tick's handler, entered from loops the interpreter runs, and an access watchpoint on the
// word of the stack the handler pushes to.
TEST_F(ImageInterpreter, BreakpointsAndWatchpointsHaltAsWithUnicornAlone) {
  const auto halts = [](bool interpret) {
    sim::Machine m(kImage);
    CortexM3& cpu = *sim::image_core(m);
    cpu.interpreter(interpret);
    const std::uint32_t tick = cpu.image().symbol("SysTick_Handler").value_or(1) & ~1u;
    std::ostringstream s;
    const auto follow = [&](int count) {
      for (int n = 0; n < count; ++n) {
        cpu.run_until(cpu.now() + vboard::kCyclesPerSecond);
        const auto h = cpu.take_halt();
        if (!h) break;
        s << static_cast<int>(h->why) << " " << h->addr << " " << h->before_access << " pc "
          << cpu.debug_register(15) << " at " << cpu.now() << " " << cpu.retired() << "\n";
      }
    };
    cpu.run_until(cpu.now() + vboard::kCyclesPerSecond);  // the splash drawn: loops interpreted
    EXPECT_TRUE(cpu.set_breakpoint(tick, true, true));
    follow(10);
    EXPECT_TRUE(cpu.set_breakpoint(tick, true, false));
    // The word the handler's push writes first (the core stands at the handler's entry).
    EXPECT_TRUE(cpu.set_watchpoint(cpu.debug_register(13) - 8, 4, CortexM3::WatchKind::Access, true));
    follow(10);
    return std::make_pair(s.str(), cpu.interpreted());
  };
  const auto [with, interpreted] = halts(true);
  EXPECT_GT(interpreted, 0u);
  EXPECT_EQ(std::count(with.begin(), with.end(), '\n'), 20) << with;
  EXPECT_EQ(with, halts(false).first);
}

// SysTick waits while PRIMASK is set and is taken as soon as it is cleared; BASEPRI at SysTick's
// own priority holds it off likewise.
TEST_F(ImageExceptions, PrimaskAndBasepriHoldTheTickOff) {
  sim::Machine m(std::string(kFixtures) + "masks.elf");
  const auto at = [&](const char* name, std::uint32_t index = 0) {
    const auto word = m.global(name, index);
    EXPECT_TRUE(word.has_value()) << name;
    return word.value_or(0);
  };
  ASSERT_TRUE(m.run_until([&] { return at("done") == 1; }, 10 * vboard::kCyclesPerMs));
  EXPECT_EQ(at("seen", 0), 0u);  // masked by PRIMASK
  EXPECT_EQ(at("seen", 1), 1u);  // the held tick, at once
  EXPECT_EQ(at("seen", 2), 0u);  // masked by BASEPRI
  EXPECT_GE(at("seen", 3), 10u);
}

// A tick taken in the middle of an IT block runs its handler outside the block and returns
// into the block's own state: no skipped handler instruction, no run slot of the block.
TEST_F(ImageExceptions, TicksInsideItBlocks) {
  sim::Machine m(std::string(kFixtures) + "it_blocks.elf");
  const auto at = [&](const char* name) {
    const auto word = m.global(name);
    EXPECT_TRUE(word.has_value()) << name;
    return word.value_or(0);
  };
  ASSERT_TRUE(m.run_until([&] { return at("done") == 1; }, 40 * vboard::kCyclesPerMs));
  EXPECT_GE(at("ticks"), 200u);
  EXPECT_EQ(at("wrong"), 0u);
}

// A call into the firmware is host code, which the image cannot run: refused with a message
// that says so, before anything runs, and the run goes on as if it had never been asked.
TEST_F(ImageMachine, CallIntoTheFirmwareIsRefusedAndChangesNothing) {
  const auto state = [](sim::Machine& m) {
    std::ostringstream s;
    s << m.now() << " " << m.board().gpio.log().size() << " " << m.board().panel.generation() << "\n"
      << sim::Screen(m.board().panel).dump();
    return s.str();
  };
  sim::Machine asked(kImage);
  sim::Machine left(kImage);
  asked.run_for(vboard::kCyclesPerSecond);
  left.run_for(vboard::kCyclesPerSecond);
  const std::string before = state(asked);
  bool ran = false;
  try {
    asked.call([&] { ran = true; });
    ADD_FAILURE() << "the call was not refused";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("image runs no host code"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(state(asked), before);
  asked.run_for(2 * vboard::kCyclesPerSecond);
  left.run_for(2 * vboard::kCyclesPerSecond);
  EXPECT_EQ(state(asked), state(left));
}

// Images that must not run: each stops with a report that names what and where.
struct FailingImage {
  const char* fixture;
  std::vector<std::string> report;
};
void PrintTo(const FailingImage& f, std::ostream* os) {
  *os << f.fixture;
}
class FailingImages : public OnImage<::testing::TestWithParam<FailingImage>> {};

// The same report at the same time with the interpreter and with Unicorn alone.
TEST_P(FailingImages, StopWithAReport) {
  const auto stop = [](bool interpret) {
    std::string report;
    vboard::Time at = 0;
    try {
      sim::Machine m(std::string(kFixtures) + GetParam().fixture + ".elf");
      sim::image_core(m)->interpreter(interpret);
      try {
        m.run_for(2 * vboard::kCyclesPerSecond);
      } catch (const sim::ImageFault& e) {
        report = e.what();
        at = m.now();
      }
    } catch (const sim::ImageFault& e) {
      report = e.what();
    }
    return std::make_pair(report, at);
  };
  const auto [report, at] = stop(true);
  ASSERT_FALSE(report.empty()) << "the image ran on";
  for (const auto& part : GetParam().report) EXPECT_NE(report.find(part), std::string::npos) << report;
  EXPECT_EQ(stop(false), std::make_pair(report, at));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FailingImages,
    ::testing::Values(
        FailingImage{"stack_overflow", {"stack overflow", "below the stack's limit", "descend"}},
        FailingImage{"flash_write",
                     {"write to flash at 0x", "calibration_table+0x8", "instruction at 0x", "main+0x"}},
        FailingImage{"unmapped", {"write of unmapped peripheral address 0x4000C000", "main+0x"}},
        FailingImage{"ram_end", {"at 0x10008000", "instruction at 0x", "main+0x"}},
        FailingImage{"undefined", {"undefined instruction", "main+0x"}},
        FailingImage{"bad_checksum", {"boot ROM refuses the image", "vector checksum"}}));

}  // namespace
}  // namespace test
