// Fuzz target: the scenario language's reader and parser, on any input. Parsing runs nothing,
// so no machine is needed; it must answer every input with a program or a usage error, never
// crash or misbehave, and word its refusals within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sim/scenario.hpp"
#include "sim/toolkit/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ostringstream err;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto program = sim::parse_scenario(in, "fuzz", err);
  if (program.has_value() != err.str().empty()) std::abort();  // a refusal always says why
  // At most kProblemsShown problems and the count of the rest, each a line of bounded length.
  std::istringstream lines(err.str());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 512) std::abort();
    ++count;
  }
  if (count > sim::kProblemsShown + 1) std::abort();
  return 0;
}
