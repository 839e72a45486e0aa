#include <gtest/gtest.h>

#include "sim/machine.hpp"
#include "sim/screen.hpp"

TEST(Startup, Splash) {
  sim::Machine m;
  m.run_for(500 * vboard::kCyclesPerMs);
  sim::Screen s(m.board().panel);
  EXPECT_EQ(s.line(0), "Quorvanel  VER 3.0") << s.dump();
  for (auto& p : m.board().problems.list()) ADD_FAILURE() << p;
}
