// The chip's own start-up paths, on the host build and on the image: a warm start with PLL0
// still running the CPU, and the boot ROM's ISP entry on P2.10 (button 5).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "sim/machine.hpp"
#include "vboard/boot_rom.hpp"

namespace test {
namespace {

constexpr vboard::Time kStartUp = 6 * vboard::kCyclesPerSecond;  // splash, start test, sensor set-up
constexpr int kMeasure = 5;

std::unique_ptr<sim::Machine> make(bool on_image) {
  if (on_image) return std::make_unique<sim::Machine>(LPC1768_BUILD_DIR "/colorimeter.elf");
  return std::make_unique<sim::Machine>();
}

bool shows(sim::Machine& m, const std::string& text, vboard::Time limit) {
  return m.run_until_screen([&](const sim::Screen& s) { return s.contains(text); }, limit);
}

// The image comes from the lpc1768 build: without it the image's half is skipped, with the reason.
class Boot : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !std::filesystem::exists(LPC1768_BUILD_DIR "/colorimeter.elf"))
      GTEST_SKIP() << IMAGE_MISSING;
  }
};

// As after a debugger's load and continue: the core restarts from its reset vector while PLL0
// still runs it at 100 MHz. Start-up brings PLL0 down in the user manual's order before it
// touches the clock source or PLL0's configuration, and the instrument comes up as from cold.
TEST_P(Boot, WarmStartWithPll0ConnectedComesUpAsFromCold) {
  auto m = make(GetParam());
  m->board().sensor.set_sample({1224, 1030, 870, 3150});
  ASSERT_TRUE(shows(*m, "REG_GAIN=000032", kStartUp));
  m->run_for(100 * vboard::kCyclesPerMs);
  ASSERT_DOUBLE_EQ(m->board().syscon.cclk_hz(), 100e6);  // on PLL0
  m->reset_core();
  EXPECT_TRUE(shows(*m, "Quorvanel  VER 3.0", 2 * vboard::kCyclesPerSecond))
      << "the firmware did not restart";
  EXPECT_TRUE(shows(*m, "REG_GAIN=000032", kStartUp));
  EXPECT_DOUBLE_EQ(m->board().syscon.cclk_hz(), 100e6);
  EXPECT_TRUE(m->board().core.systick_running());
  for (const auto& p : m->board().problems.list()) ADD_FAILURE() << "board reported: " << p;
}

// Measure (button 5, P2.10) held while switching on, or through a power cycle: the boot ROM
// enters ISP, the firmware never runs and the screen stays dark; let go and switched on again,
// the instrument starts.
TEST_P(Boot, MeasureHeldAtResetEntersIspAndTheScreenStaysDark) {
  for (const bool at_power_cycle : {false, true}) {
    SCOPED_TRACE(at_power_cycle ? "held through a power cycle" : "held while switching on");
    auto m = make(GetParam());
    if (at_power_cycle) {
      ASSERT_TRUE(shows(*m, "Quorvanel  VER 3.0", kStartUp));
      m->board().press(kMeasure);
      m->power_cycle();
    } else {
      m->board().press(kMeasure);
    }
    m->run_for(3 * vboard::kCyclesPerSecond);
    EXPECT_TRUE(m->in_isp());
    EXPECT_FALSE(m->board().panel.showing());
    EXPECT_FALSE(m->board().core.systick_running());
    ASSERT_EQ(m->board().problems.list().size(), 1u);
    EXPECT_EQ(m->board().problems.list()[0], vboard::kIspEntered);

    m->board().release(kMeasure);
    m->board().problems.clear();
    m->power_cycle();
    EXPECT_FALSE(m->in_isp());
    EXPECT_TRUE(shows(*m, "Quorvanel  VER 3.0", kStartUp));
    EXPECT_TRUE(m->board().problems.list().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(HostAndImage, Boot, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "image" : "host"; });

// Firmware calling the boot ROM's IAP entry: the LPC1768's part ID, then the last sector erased
// and programmed from RAM, in the erase and program times of the flash, with CMD_SUCCESS each.
TEST(BootRomIap, AnImageProgramsFlashThroughTheEntry) {
  const char* fixture = LPC1768_BUILD_DIR "/fixtures/iap.elf";
  if (!std::filesystem::exists(fixture)) GTEST_SKIP() << IMAGE_MISSING;
  sim::Machine m(fixture);
  const auto at = [&](const char* name, std::uint32_t index = 0) {
    return m.global(name, index).value_or(~0u);
  };
  ASSERT_TRUE(m.run_until([&] { return at("done") == 1; }, vboard::kCyclesPerSecond));
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(at("status", i), 0u) << "command " << i;
  EXPECT_EQ(at("part_id"), 0x2601'3F37u);
  EXPECT_GE(m.now(), 101 * vboard::kCyclesPerMs);  // one erase, one page
  EXPECT_LT(m.now(), 110 * vboard::kCyclesPerMs);
  const auto& flash = m.board().flash.memory();
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(flash[0x7'8000 + i], (i ^ 0x5A) & 0xFF) << i;
  EXPECT_EQ(flash[0x7'8100], 0xFF);
}

}  // namespace
}  // namespace test
