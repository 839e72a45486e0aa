/*
 * Judges a request by its method, headers and query, and draws the access token it may have to
 * show. set_port must come before check, because the cookie's name and the accepted Host values
 * both contain the port. check goes from the general to the particular: token, Host, the source of
 * a write, then the type and declared length its route asks for; the first test that fails gives
 * the status and text.
 */
#include "guard.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace sim::web {

namespace {

// The media type of a Content-Type, without parameters, in lower case.
std::string media_type(const std::string& header) {
  std::string t = header.substr(0, header.find(';'));
  // When only blanks are left, find_last_not_of gives npos, and npos + 1 is 0, so the whole string
  // goes.
  t.erase(t.find_last_not_of(" \t") + 1);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

// The "=" is part of the match, so panel-token-80 does not find panel-token-8080; the first cookie
// of a repeated name counts.
std::optional<std::string> cookie(const Request& req, const std::string& name) {
  const std::string all = req.get_header_value("Cookie");
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = std::min(all.find(';', at), all.size());
    std::string part = all.substr(at, end - at);
    part.erase(0, part.find_first_not_of(' '));
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// Whole strings compared in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string random_hex(int words) {
  std::random_device rd;
  std::string t;
  char hex[9];
  for (int i = 0; i < words; ++i) {
    // Padded to eight digits, so four words give 32 characters whatever their values.
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
    t += hex;
  }
  return t;
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// bind_ is declared before token_ and so initialised first; the token's choice must read the
// member, since the parameter has been moved from.
Guard::Guard(std::string bind, bool want_token, const std::string& given)
    : bind_(std::move(bind)),
      token_(want_token || !is_loopback(bind_) ? (given.empty() ? random_hex(4) : given) : "") {}

const Headers& Guard::headers() {
  static const Headers h = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
       "form-action 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  return h;
}

std::optional<Guard::Refusal> Guard::check(const Request& req, std::optional<Body> body) const {
  if (!token_.empty()) {
    const auto c = cookie(req, cookie_name());
    const bool ok =
        (c && same_secret(*c, token_)) || same_secret(req.get_header_value("X-Panel-Token"), token_) ||
        (is_entry(req) && req.has_param("token") && same_secret(req.get_param_value("token"), token_));
    if (!ok) return Refusal{403, "this panel needs its access token: open the address the simulator printed"};
  }
  const std::string host = req.get_header_value("Host");
  if (is_loopback(bind_)) {
    const std::string p = ":" + std::to_string(port_);
    // An IPv6 address stands in brackets in a Host header: ::1 on port 8080 is expected as
    // [::1]:8080.
    const std::string bound = bind_.find(':') != std::string::npos ? "[" + bind_ + "]" : bind_;
    if (host != "127.0.0.1" + p && host != "localhost" + p && host != "[::1]" + p && host != bound + p)
      return Refusal{403, "this panel answers only to " + bound + ", 127.0.0.1, localhost and [::1]"};
  }
  // Reads end here, so a route that changes state must not be a GET.
  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;

  const std::string origin = req.get_header_value("Origin");
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  // An absent header does not refuse, since clients other than browsers may send neither; "none"
  // marks a request the user started directly.
  if ((!origin.empty() && origin != "http://" + host) ||
      (!site.empty() && site != "same-origin" && site != "none"))
    return Refusal{403, "writes are accepted only from the panel's own page"};
  // Tested before the length, because a missing Content-Length counts as 0 below.
  if (req.has_header("Transfer-Encoding"))
    return Refusal{411, "a body must be sent with its Content-Length, not in chunks"};
  if (!body) return std::nullopt;  // the router answers 404

  // A number too large for strtoull comes back as its maximum and so still exceeds the bounds
  // below.
  const std::size_t length = req.has_header("Content-Length")
                                 ? std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)
                                 : 0;
  const std::string type = media_type(req.get_header_value("Content-Type"));
  if (*body == Body::Json) {
    if (type != "application/json") return Refusal{415, "the body must be application/json"};
    if (length > kMaxJson)
      return Refusal{413, "the body is larger than " + std::to_string(kMaxJson) + " bytes"};
  } else if (*body == Body::Image) {
    if (type != "application/octet-stream")
      return Refusal{415, "the image must be sent as application/octet-stream"};
    // Only the upper bound is tested: 8193 bytes are refused here, while 8191 pass and get their
    // 400 from whole_image.
    if (length > kImageSize)
      return Refusal{413, "refused: an EEPROM image is exactly " + std::to_string(kImageSize) +
                              " bytes, this one has " + std::to_string(length) +
                              "; the records are unchanged"};
  }
  return std::nullopt;
}

}  // namespace sim::web
