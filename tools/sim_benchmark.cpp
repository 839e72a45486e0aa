// Prints how many times faster than real time the virtual board runs each scenario: the best and
// the median of five runs, each on a freshly powered instrument.
//   sim-benchmark [--image ELF] [SCENARIO...]   (default: the demo scenario on the host build;
//                                              with --image, the LPC1768 image on the emulator)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/demo.hpp"
#include "sim/machine.hpp"
#include "sim/scenario.hpp"

namespace {

// Runs `text` five times; 0, or the scenario's exit status.
int benchmark(const std::string& name, const std::string& text, const std::string& image) {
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
      "benchmark %s%s: %.2f s of virtual time in %.3f s (best of %d; median %.3f s): %.0f times real time "
      "(median %.0f)\n",
      name.c_str(), image.empty() ? "" : " (LPC1768 image on the emulator)", virt, real[0], kRuns,
      real[kRuns / 2], virt / real[0], virt / real[kRuns / 2]);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string image;
  if (args.size() >= 2 && args[0] == "--image") {
    image = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return benchmark("demo", sim::demo_scenario(), image);
  for (const std::string& path : args) {
    std::ifstream in(path);
    if (!in) return std::fprintf(stderr, "cannot read %s\n", path.c_str()), 2;
    std::stringstream ss;
    ss << in.rdbuf();
    if (const int rc = benchmark(path, ss.str(), image); rc != 0) return rc;
  }
  return 0;
}
