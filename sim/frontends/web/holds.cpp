/*
 * Turns the holds of many clients into presses and releases of the button lines. ButtonHolds::hold
 * records who holds a button and presses it if it is up, raise lets it up again, and settle,
 * called after each slice, drops silent clients and ends presses whose least time has passed.
 */
#include "holds.hpp"

#include <algorithm>

namespace sim::web {

bool ButtonHolds::hold(int n, const std::string& client, bool on, vboard::Time now) {
  auto& b = buttons_[static_cast<std::size_t>(n)];
  const std::size_t before = b.holders.size();
  if (on)
    b.holders.insert(client);
  else
    b.holders.erase(client);
  bool changed = b.holders.size() != before;
  // A new press during an earlier click's least hold finds the button still down, and down_at
  // keeps the first press's time.
  if (on && !b.down) {
    b.down = true;
    b.down_at = now;
    set_button_(n, true);
    changed = true;
  }
  return raise(n, now) || changed;
}

// A button nobody holds goes up once it has been down kMinHold.
bool ButtonHolds::raise(int n, vboard::Time now) {
  auto& b = buttons_[static_cast<std::size_t>(n)];
  // Pressed at 0 and let go at 20 ms, a button stays down until a settle at 150 ms or later.
  if (!b.down || !b.holders.empty() || now < b.down_at + kMinHold) return false;
  b.down = false;
  set_button_(n, false);
  return true;
}

bool ButtonHolds::let_go_of(const std::string& client, vboard::Time now) {
  bool changed = false;
  // The call to hold comes first in the expression so that it runs for each button even once
  // changed is true.
  for (int n = 0; n < kButtons; ++n) changed = hold(n, client, false, now) || changed;
  return changed;
}

bool ButtonHolds::seen(const std::string& client, Clock::time_point wall) {
  bool changed = false;
  if (!clients_.contains(client) && clients_.size() >= kMaxClients) {
    const auto oldest = std::min_element(clients_.begin(), clients_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string gone = oldest->first;
    clients_.erase(oldest);
    changed = let_go_of(gone, now_);
  }
  clients_[client] = wall;
  return changed;
}

bool ButtonHolds::settle(vboard::Time now, Clock::time_point wall) {
  now_ = now;
  bool changed = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (wall - it->second < kClientGone) {
      ++it;
      continue;
    }
    const std::string gone = it->first;
    it = clients_.erase(it);
    changed = let_go_of(gone, now) || changed;
  }
  for (int n = 0; n < kButtons; ++n) changed = raise(n, now) || changed;
  return changed;
}

}  // namespace sim::web
