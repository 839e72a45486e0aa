// Who holds which of the instrument's buttons from the browser panel. A button is down while
// any client (a page, named by its own id) holds it, so that one user's release does not cancel
// another's hold; once nobody holds it, it goes up only after kMinHold of instrument time from
// its press, longer than the firmware's debounce, so that a click of any length is served. A
// client not heard of for kClientGone lets go of what it holds.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "vboard/time.hpp"

namespace sim::web {

class ButtonHolds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kButtons = 6;
  static constexpr vboard::Time kMinHold = 150 * vboard::kCyclesPerMs;
  static constexpr std::chrono::milliseconds kClientGone{3000};
  static constexpr std::size_t kMaxClients = 64;  // beyond it, the longest silent one is let go

  struct Button {
    std::set<std::string> holders;
    bool down = false;
    vboard::Time down_at = 0;  // the press's instrument time
  };

  // `set_button(n, pressed)` moves the board's button line.
  explicit ButtonHolds(std::function<void(int, bool)> set_button) : set_button_(std::move(set_button)) {}

  // Client `client` holds button n, or lets go of it, at instrument time `now`; true when
  // anything changed.
  bool hold(int n, const std::string& client, bool on, vboard::Time now);
  // The client was heard of at `wall`.
  bool seen(const std::string& client, Clock::time_point wall);
  // Lets go for clients gone by `wall` and raises buttons whose least hold has passed by `now`.
  bool settle(vboard::Time now, Clock::time_point wall);

  [[nodiscard]] const Button& button(int n) const { return buttons_[static_cast<std::size_t>(n)]; }

 private:
  bool let_go_of(const std::string& client, vboard::Time now);
  bool raise(int n, vboard::Time now);

  std::function<void(int, bool)> set_button_;
  std::array<Button, kButtons> buttons_{};
  std::map<std::string, Clock::time_point> clients_;
  vboard::Time now_ = 0;
};

}  // namespace sim::web
