// The panel's requests and replies as its routes see them, apart from the server that reads and
// writes them: a request read whole (line, headers, body, its query decoded) and the reply a
// route makes, and the table that finds a route by method and path.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim::web {

// Header names compare without regard to case.
struct Caseless {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, Caseless>;

struct Request {
  std::string method;
  std::string path;  // without the query
  Headers headers;
  std::map<std::string, std::string> params;  // the query, percent-decoded
  std::string body;

  [[nodiscard]] bool has_header(std::string_view name) const;
  // The first value, empty when absent.
  [[nodiscard]] std::string get_header_value(std::string_view name) const;
  [[nodiscard]] bool has_param(const std::string& name) const { return params.contains(name); }
  [[nodiscard]] std::string get_param_value(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  Headers headers;

  void set_content(std::string content, std::string_view type);
  // Replaces any value the header had.
  void set_header(const std::string& name, std::string value);
  void set_redirect(const std::string& location, int code);
};

// "a=1&b=%2F" into its names and values; false when an escape is malformed.
[[nodiscard]] bool parse_query(std::string_view query, std::map<std::string, std::string>& params);

using Handler = std::function<void(const Request&, Response&)>;

// Routes by exact method and path; HEAD is served by the GET route, without the body.
class Router {
 public:
  void get(std::string path, Handler h) { add("GET", std::move(path), std::move(h)); }
  void post(std::string path, Handler h) { add("POST", std::move(path), std::move(h)); }
  void put(std::string path, Handler h) { add("PUT", std::move(path), std::move(h)); }
  // nullptr when there is no such route.
  [[nodiscard]] const Handler* find(std::string_view method, std::string_view path) const;

 private:
  void add(std::string method, std::string path, Handler h);
  std::map<std::pair<std::string, std::string>, Handler, std::less<>> routes_;
};

}  // namespace sim::web
