// The static bounds (tools/image_bounds.py) hold what the emulator measures on the image: a
// bound below a measured figure means the analysis missed a frame or a path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sim/image_core.hpp"
#include "sim/machine.hpp"
#include "sim/scenario.hpp"

namespace test {
namespace {

constexpr char kImage[] = LPC1768_BUILD_DIR "/colorimeter.elf";

// The tool's NAME=VALUE figures for the image.
std::map<std::string, long> static_bounds() {
  const std::string command = PYTHON3 " " SOURCE_DIR "/tools/image_bounds.py --figures " +
                              std::string(kImage) + " " ARM_OBJDUMP " 2>&1";
  std::map<std::string, long> out;
  // NOLINTNEXTLINE(cert-env33-c): the build's own tool with the build's own paths
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr) {
      ADD_FAILURE() << "image_bounds.py: " << line;
      continue;
    }
    out[std::string(line, static_cast<std::size_t>(eq - line))] = std::strtol(eq + 1, nullptr, 10);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(StaticBounds, HoldWhatTheShowcaseMeasuresOnTheImage) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << IMAGE_MISSING;
  auto bounds = static_bounds();
  for (const char* key : {"thread_stack", "worst_stack", "systick_instructions", "i2c0_instructions",
                          "systick_priority", "i2c0_priority"})
    ASSERT_TRUE(bounds.contains(key)) << key;

  sim::Machine m(kImage);
  sim::emulator::CortexM3& cpu = *sim::image_core(m);
  cpu.record_deepest(true);
  std::uint32_t initial_sp = 0;
  std::memcpy(&initial_sp, cpu.image().flash().data(), 4);  // vector 0
  std::ifstream in(SOURCE_DIR "/sim/scenarios/showcase.scn");
  std::ostringstream out, err;
  ASSERT_EQ(sim::Scenario(m, out).run(in, "showcase.scn", err), 0) << err.str();

  // The priorities the analysis nests the handlers by are the image's (5 priority bits).
  EXPECT_EQ(m.board().core.priority(vboard::Core::kSysTick) >> 3, bounds["systick_priority"]);
  EXPECT_EQ(m.board().core.priority(16 + vboard::kI2c0Irq) >> 3, bounds["i2c0_priority"]);
  const auto f = m.figures().value();
  EXPECT_LE(static_cast<long>(initial_sp - cpu.deepest().sp), bounds["thread_stack"]);
  EXPECT_LE(static_cast<long>(f.stack_peak), bounds["worst_stack"]);
  EXPECT_LE(static_cast<long>(f.systick.worst), bounds["systick_instructions"]);
  EXPECT_LE(static_cast<long>(f.i2c0.worst), bounds["i2c0_instructions"]);
  std::printf(
      "thread stack %u B measured, %ld B static; peak %u B measured, %ld B static with the handlers nested\n",
      initial_sp - cpu.deepest().sp, bounds["thread_stack"], f.stack_peak, bounds["worst_stack"]);
  std::printf("SysTick %llu instructions observed, %ld static; I2C0 %llu observed, %ld static\n",
              static_cast<unsigned long long>(f.systick.worst), bounds["systick_instructions"],
              static_cast<unsigned long long>(f.i2c0.worst), bounds["i2c0_instructions"]);
}

}  // namespace
}  // namespace test
