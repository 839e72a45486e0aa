// The browser panel's security policy, apart from its routes: what every reply carries, and which
// requests are refused before their body is read. Bound to a loopback address, the panel answers
// only to its own names (a page elsewhere that rebinds its name to the address is refused);
// beyond it always, and on it unless the panel is started without one, every request needs the
// access token made at start-up: in the printed address, on the page's entry only, which turns
// it into a cookie named by the port (so that two panels in one browser keep theirs), then in
// that cookie or an X-Panel-Token header. Writes are refused from another site's
// page, and need the exact body type their route documents, which a foreign page cannot send
// without the browser asking first; a body is bounded by its Content-Length, and a chunked one
// (whose length is known only once read) is refused.
#pragma once

#include "http.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim::web {

// 127.0.0.0/8, ::1 and localhost: addresses that only this machine reaches.
[[nodiscard]] bool is_loopback(std::string_view host);

// `words` 32-bit words from the system's random device, in hex.
[[nodiscard]] std::string random_hex(int words);

// What a route's body must be.
enum class Body { None, Json, Image };

class Guard {
 public:
  static constexpr std::size_t kMaxJson = 1024;
  static constexpr std::size_t kImageSize = 8192;  // the EEPROM's bytes

  // A token is made (128 random bits), or `given` taken, unless `bind` is a loopback address and
  // none is wanted.
  Guard(std::string bind, bool want_token, const std::string& given = "");
  void set_port(int port) { port_ = port; }
  // Empty when none is needed.
  [[nodiscard]] const std::string& token() const { return token_; }
  // The cookie that carries the token: panel-token-PORT.
  [[nodiscard]] std::string cookie_name() const { return "panel-token-" + std::to_string(port_); }
  // The page's entry, the one place the address may carry the token.
  [[nodiscard]] static bool is_entry(const Request& req) {
    return req.method == "GET" && (req.path == "/" || req.path == "/index.html");
  }

  struct Refusal {
    int status;
    std::string why;
  };
  // Why the request is refused, or nullopt; `body` is its route's, nullopt for no route.
  [[nodiscard]] std::optional<Refusal> check(const Request& req, std::optional<Body> body) const;

  // The framing, sniffing and referrer rules every reply carries, and what the page may load.
  [[nodiscard]] static const Headers& headers();

 private:
  std::string bind_;
  std::string token_;
  int port_ = 0;
};

}  // namespace sim::web
