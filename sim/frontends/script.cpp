#include "script.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/demo.hpp"
#include "sim/scenario.hpp"

namespace sim {

int run_script(Machine& machine, const std::string& path) {
  Scenario scenario(machine, std::cout);
  if (path == "-") return scenario.run(std::cin, "<stdin>", std::cerr);
  std::ifstream in(path);
  if (!in) {
    std::cerr << "colorimeter-sim: cannot read script '" << path << "'\n";
    return 2;
  }
  return scenario.run(in, path, std::cerr);
}

int run_demo(Machine& machine) {
  std::cout << "colorimeter-sim: no terminal and no script; running the demo scenario\n";
  Scenario scenario(machine, std::cout);
  std::istringstream in(kDemoScenario);
  return scenario.run(in, "demo", std::cerr);
}

}  // namespace sim
