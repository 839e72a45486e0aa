/*
 * Turns the clients' holds and releases into button line changes that last long enough for the
 * instrument. hold acts at once where it can and otherwise queues the press; settle, called again
 * and again, does what must wait for time to pass. Presses are timed in instrument time, a
 * client's silence by the steady clock. A client should go through seen before hold, because
 * settle only times out clients that seen has recorded. The class takes no lock of its own.
 */
#include "holds.hpp"

#include <algorithm>

namespace sim::web {

// With `held` false the client has already let go: holders stays empty, and raise ends the press
// after kMinHold.
void ButtonHolds::press(int n, const std::string& client, bool held, vboard::Time now) {
  auto& b = buttons_[static_cast<std::size_t>(n)];
  b.down = true;
  b.down_at = now;
  b.pressers = {client};
  if (held) b.holders.insert(client);
  set_button_(n, true);
}

bool ButtonHolds::hold(int n, const std::string& client, bool on, vboard::Time now) {
  auto& b = buttons_[static_cast<std::size_t>(n)];
  if (on) {
    if (b.holders.contains(client)) return false;
    const bool own_press =
        b.pressers.contains(client) ||
        std::any_of(b.waiting.begin(), b.waiting.end(), [&](const Waiting& w) { return w.client == client; });
    if (b.down && !own_press) {
      // Another's hold: held together, the button goes up when both have let go.
      b.holders.insert(client);
      // Remembered even after this client lets go, so that its next click while the button is
      // still down is queued and not merged.
      b.pressers.insert(client);
      return true;
    }
    // A press also waits when others are queued, so that it cannot overtake them. With the button
    // up at 1000 ms, a press at 1100 ms waits until 1150 ms.
    if (b.down || !b.waiting.empty() || (b.up_at && now < *b.up_at + kMinRelease)) {
      b.waiting.push_back({client, false});
      return true;
    }
    press(n, client, true, now);
    return true;
  }
  // A release lets go of the client's latest press: the one waiting, else the one down.
  for (auto w = b.waiting.rbegin(); w != b.waiting.rend(); ++w)
    if (w->client == client && !w->released) {
      // The entry keeps its place; settle later presses it without a holder, so the click is still
      // served.
      w->released = true;
      return true;
    }
  const bool changed = b.holders.erase(client) > 0;
  // Before kMinHold has passed raise does nothing here, and a later settle lifts the button: down
  // at 1000 ms and released at 1040 ms, it goes up from 1150 ms.
  return raise(n, now) || changed;
}

// A button nobody holds goes up once it has been down kMinHold.
bool ButtonHolds::raise(int n, vboard::Time now) {
  auto& b = buttons_[static_cast<std::size_t>(n)];
  if (!b.down || !b.holders.empty() || now < b.down_at + kMinHold) return false;
  b.down = false;
  b.up_at = now;
  b.pressers.clear();
  set_button_(n, false);
  return true;
}

bool ButtonHolds::let_go_of(const std::string& client, vboard::Time now) {
  bool changed = false;
  for (int n = 0; n < kButtons; ++n) {
    auto& b = buttons_[static_cast<std::size_t>(n)];
    for (auto& w : b.waiting)
      if (w.client == client && !w.released) w.released = changed = true;
    if (b.holders.erase(client) > 0) changed = true;
    // raise stands on the left so that || cannot skip it.
    changed = raise(n, now) || changed;
  }
  return changed;
}

bool ButtonHolds::holds_anything(const std::string& client) const {
  return std::any_of(buttons_.begin(), buttons_.end(), [&](const Button& b) {
    return b.holders.contains(client) ||
           std::any_of(b.waiting.begin(), b.waiting.end(),
                       [&](const Waiting& w) { return w.client == client && !w.released; });
  });
}

ButtonHolds::Seen ButtonHolds::seen(const std::string& client, Clock::time_point wall) {
  if (const auto it = clients_.find(client); it != clients_.end()) {
    it->second = wall;
    return Seen::Known;
  }
  Seen result = Seen::Known;
  if (clients_.size() >= kMaxClients) {
    // Room is made by the longest silent client that holds nothing.
    auto idle = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (!holds_anything(it->first) && (idle == clients_.end() || it->second < idle->second)) idle = it;
    // A refused client is not recorded, so it may be tried again once another lets go.
    if (idle == clients_.end()) return Seen::Refused;
    clients_.erase(idle);
    result = Seen::Changed;
  }
  clients_[client] = wall;
  return result;
}

bool ButtonHolds::settle(vboard::Time now, Clock::time_point wall) {
  bool changed = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (wall - it->second < kClientGone) {
      ++it;
      continue;
    }
    // Copied, because the erase destroys the key that let_go_of still needs.
    const std::string gone = it->first;
    it = clients_.erase(it);
    changed = let_go_of(gone, now) || changed;
  }
  for (int n = 0; n < kButtons; ++n) {
    changed = raise(n, now) || changed;
    auto& b = buttons_[static_cast<std::size_t>(n)];
    // A button raised just above has up_at equal to now, so its next press starts in a later call,
    // at least kMinRelease on. At most one press per button starts in a call.
    if (!b.down && !b.waiting.empty() && (!b.up_at || now >= *b.up_at + kMinRelease)) {
      const Waiting next = b.waiting.front();
      b.waiting.pop_front();
      press(n, next.client, !next.released, now);
      changed = true;
    }
  }
  return changed;
}

}  // namespace sim::web
