// Fuzz target: the scenario language's parser and checks, on any input, without running firmware
// time (the runner's check-only mode). It must answer every line with 0 or a usage error, never
// crash or misbehave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sim/machine.hpp"
#include "sim/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::Machine machine;  // parked at reset: no firmware time runs
  std::ostringstream out, err;
  sim::Scenario scenario(machine, out);
  scenario.check_only();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const int rc = scenario.run(in, "fuzz", err);
  if (rc != 0 && rc != 2) std::abort();  // only an `until` that ran could give 1
  if (!out.str().empty() || machine.now() != 0) std::abort();
  return 0;
}
