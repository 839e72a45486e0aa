/*
 * Both functions build a Scenario on the given machine with std::cout, run it on an input stream
 * with std::cerr, and hand its exit status back unchanged.
 */
#include "script.hpp"

#include <iostream>
#include <sstream>

#include "sim/demo.hpp"
#include "sim/scenario.hpp"

namespace sim {

int run_script(Machine& machine, std::istream& in, const std::string& name) {
  Scenario scenario(machine, std::cout);
  return scenario.run(in, name, std::cerr);
}

int run_demo(Machine& machine) {
  std::cout << "colorimeter-sim: no terminal and no script; running the demo scenario\n";
  Scenario scenario(machine, std::cout);
  std::istringstream in(demo_scenario());
  return scenario.run(in, "demo", std::cerr);
}

}  // namespace sim
