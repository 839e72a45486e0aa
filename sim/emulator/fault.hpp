// What stops the image's run, apart from the core that raises it: front-ends catch it without
// knowing the emulator.
#pragma once

#include <stdexcept>

namespace sim::emulator {

// A fault that stops the run: bad image, flash write, unmapped access, undefined instruction,
// stack overflow, ... The message says what, where (PC and symbol) and at which address.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sim::emulator
