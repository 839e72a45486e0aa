// Who holds which of the instrument's buttons from the browser panel. A button is down while
// any client (a page, named by its own id) holds it, so that one user's release does not cancel
// another's hold; once nobody holds it, it goes up only after kMinHold of instrument time from
// its press, longer than the firmware's debounce, so that a click of any length is served.
// Every press of a client is a press of its own: one made while that client's last press of the
// button is still down, or before the button has been up kMinRelease (which the debounce needs
// to see the release), waits in the button's queue, in order. A client not heard of for
// kClientGone lets go of what it holds; its waiting presses stay presses. At most kMaxClients
// are known at once: a new one beyond that takes the place of one that holds nothing, and is
// refused when every one holds something, so that no flood of ids lets go of another's hold.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "vboard/time.hpp"

namespace sim::web {

class ButtonHolds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kButtons = 6;
  static constexpr vboard::Time kMinHold = 150 * vboard::kCyclesPerMs;
  static constexpr vboard::Time kMinRelease = 150 * vboard::kCyclesPerMs;
  static constexpr std::chrono::milliseconds kClientGone{3000};
  static constexpr std::size_t kMaxClients = 64;

  // A press waiting for its turn; `released` once its client has let go.
  struct Waiting {
    std::string client;
    bool released = false;
  };
  struct Button {
    std::set<std::string> holders;
    std::set<std::string> pressers;  // who pressed it this time down (a later press of theirs waits)
    std::deque<Waiting> waiting;
    bool down = false;
    vboard::Time down_at = 0;           // the press's instrument time
    std::optional<vboard::Time> up_at;  // when it last went up
  };
  enum class Seen { Known, Changed, Refused };

  // `set_button(n, pressed)` moves the board's button line.
  explicit ButtonHolds(std::function<void(int, bool)> set_button) : set_button_(std::move(set_button)) {}

  // Client `client` holds button n, or lets go of it, at instrument time `now`; true when
  // anything changed.
  bool hold(int n, const std::string& client, bool on, vboard::Time now);
  // The client was heard of at `wall`: Changed when that let another go, Refused when there is no
  // room for a new client.
  [[nodiscard]] Seen seen(const std::string& client, Clock::time_point wall);
  // Lets go for clients gone by `wall`, raises buttons whose least hold has passed by `now` and
  // starts the waiting presses whose turn has come.
  bool settle(vboard::Time now, Clock::time_point wall);

  [[nodiscard]] const Button& button(int n) const { return buttons_[static_cast<std::size_t>(n)]; }

 private:
  bool let_go_of(const std::string& client, vboard::Time now);
  bool raise(int n, vboard::Time now);
  void press(int n, const std::string& client, bool held, vboard::Time now);
  [[nodiscard]] bool holds_anything(const std::string& client) const;

  std::function<void(int, bool)> set_button_;
  std::array<Button, kButtons> buttons_{};
  std::map<std::string, Clock::time_point> clients_;
};

}  // namespace sim::web
