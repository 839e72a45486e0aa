// Prints how many times faster than real time the virtual board runs a scenario.
//   sim-benchmark [SCENARIO]   (default: the demo scenario)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/demo.hpp"
#include "sim/machine.hpp"
#include "sim/scenario.hpp"

int main(int argc, char** argv) {
  std::string text = sim::kDemoScenario;
  std::string name = "demo";
  if (argc > 1) {
    std::ifstream in(argv[1]);
    if (!in) return std::fprintf(stderr, "cannot read %s\n", argv[1]), 2;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    name = argv[1];
  }
  sim::Machine machine;
  std::ostringstream sink;
  sim::Scenario scenario(machine, sink);
  std::istringstream in(text);
  const auto start = std::chrono::steady_clock::now();
  const int rc = scenario.run(in, name, std::cerr);
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double virt = static_cast<double>(machine.now()) / vboard::kCyclesPerSecond;
  std::printf("benchmark %s: %.2f s of virtual time in %.3f s: %.0f times real time\n", name.c_str(), virt,
              real, virt / real);
  return rc;
}
