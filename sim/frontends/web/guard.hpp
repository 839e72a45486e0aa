// The browser panel's security policy, apart from its routes: what every reply carries, and which
// requests are refused before their body is read. Bound to a loopback address, the panel answers
// only to its own names (a page elsewhere that rebinds its name to the address is refused);
// bound beyond it, every request needs the access token made at start-up, from the printed
// address (then a cookie) or an X-Panel-Token header. Writes are refused from another site's
// page, and need the exact body type their route documents, which a foreign page cannot send
// without the browser asking first; a body is bounded by its Content-Length, and a chunked one
// (whose length is known only once read) is refused.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim::web {

// 127.0.0.0/8, ::1 and localhost: addresses that only this machine reaches.
[[nodiscard]] bool is_loopback(std::string_view host);

// What a route's body must be.
enum class Body { None, Json, Image };

class Guard {
 public:
  static constexpr std::size_t kMaxJson = 1024;
  static constexpr std::size_t kImageSize = 8192;  // the EEPROM's bytes
  static constexpr const char* kCookie = "panel-token";

  // A token is made (128 random bits) when `bind` is not a loopback address.
  explicit Guard(std::string bind);
  void set_port(int port) { port_ = port; }
  // Empty when none is needed.
  [[nodiscard]] const std::string& token() const { return token_; }

  struct Refusal {
    int status;
    std::string why;
  };
  // Why the request is refused, or nullopt; `body` is its route's, nullopt for no route.
  [[nodiscard]] std::optional<Refusal> check(const httplib::Request& req, std::optional<Body> body) const;

  // The framing, sniffing and referrer rules every reply carries, and what the page may load.
  [[nodiscard]] static const httplib::Headers& headers();

 private:
  std::string bind_;
  std::string token_;
  int port_ = 0;
};

}  // namespace sim::web
