// colorimeter-sim's exit status, a scenario's included: how a run ended.
#pragma once

namespace sim {

enum class Exit : int {
  Done = 0,          // the scenario ran to its end
  UntilFailed = 1,   // an `until` passed its limit
  Usage = 2,         // a bad option, an unusable file or a bad script line
  BoardProblem = 3,  // the board reported a problem (it wins over 1 and 2), or the image faulted
};
[[nodiscard]] constexpr int code(Exit e) {
  return static_cast<int>(e);
}

}  // namespace sim
