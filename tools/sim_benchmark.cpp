// Prints how many times faster than real time the virtual board runs a scenario: the best and
// the median of five runs, each on a freshly powered instrument.
//   sim-benchmark [--image ELF] [SCENARIO]   (default: the demo scenario on the host build;
//                                           with --image, the LPC1768 image on the emulator)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "sim/demo.hpp"
#include "sim/machine.hpp"
#include "sim/scenario.hpp"

int main(int argc, char** argv) {
  std::string text = sim::demo_scenario();
  std::string name = "demo";
  std::string image;
  if (argc > 2 && std::string(argv[1]) == "--image") {
    image = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc > 1) {
    std::ifstream in(argv[1]);
    if (!in) return std::fprintf(stderr, "cannot read %s\n", argv[1]), 2;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    name = argv[1];
  }
  constexpr int kRuns = 5;
  std::array<double, kRuns> real{};
  double virt = 0;
  for (double& r : real) {
    std::unique_ptr<sim::Machine> owned =
        image.empty() ? std::make_unique<sim::Machine>() : std::make_unique<sim::Machine>(image);
    sim::Machine& machine = *owned;
    std::ostringstream sink;
    sim::Scenario scenario(machine, sink);
    std::istringstream in(text);
    const auto start = std::chrono::steady_clock::now();
    if (const int rc = scenario.run(in, name, std::cerr); rc != 0) return rc;
    r = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    virt = static_cast<double>(machine.now()) / vboard::kCyclesPerSecond;
  }
  std::sort(real.begin(), real.end());
  std::printf(
      "benchmark %s%s: %.2f s of virtual time in %.3f s (best of %d; median %.3f s): %.0f times real time\n",
      name.c_str(), image.empty() ? "" : " (LPC1768 image on the emulator)", virt, real[0], kRuns,
      real[kRuns / 2], virt / real[0]);
  return 0;
}
