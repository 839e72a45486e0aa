/*
 * Holds the lookups and edits on requests and replies, the decoding of a query and the table of
 * routes. Lookups answer an absent name with an empty string, or nullptr for a route, and do not
 * throw for it.
 */
#include "http.hpp"

#include <algorithm>
#include <cctype>

namespace sim::web {

// std::tolower is undefined for negative values, hence the unsigned char parameters. Names
// differing only in case order as equal, so they share a key in Headers.
bool Caseless::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

bool Request::has_header(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

// An absent header and an empty one look the same here; has_header tells them apart.
std::string Request::get_header_value(std::string_view name) const {
  const auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Response::set_content(std::string content, std::string_view type) {
  body = std::move(content);
  set_header("Content-Type", std::string(type));
}

void Response::set_header(const std::string& name, std::string value) {
  // Headers is a multimap, so without the erase the old value would be sent beside the new one.
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

void Response::set_redirect(const std::string& location, int code) {
  status = code;
  set_header("Location", location);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once: %2F gives 2 * 16 + 15 = 47, a slash, while %252F gives the text %2F. On false,
// `out` may hold a partial result.
bool decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

}  // namespace

// Splits before decoding, so an escaped & or = stays inside its name or value. On false, the pairs
// already read remain in `params`.
bool parse_query(std::string_view query, std::map<std::string, std::string>& params) {
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view part = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (part.empty()) continue;
    // Only the first = divides: a=b=c gives "b=c" for a, and a bare a gives an empty value.
    const std::size_t eq = std::min(part.find('='), part.size());
    std::string name, value;
    if (!decode(part.substr(0, eq), name) || !decode(part.substr(std::min(eq + 1, part.size())), value))
      return false;
    params.emplace(std::move(name), std::move(value));  // the first of a repeated name counts
  }
  return true;
}

// The pointer leads into the table itself and stays valid when other routes are added, as map
// nodes do not move.
const Handler* Router::find(std::string_view method, std::string_view path) const {
  if (method == "HEAD") method = "GET";
  const auto it = routes_.find(std::pair{std::string(method), std::string(path)});
  return it == routes_.end() ? nullptr : &it->second;
}

// Adding the same method and path again replaces the earlier handler.
void Router::add(std::string method, std::string path, Handler h) {
  routes_[{std::move(method), std::move(path)}] = std::move(h);
}

}  // namespace sim::web
