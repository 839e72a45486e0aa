/*
 * Turns request bodies and queries into checked values and builds the JSON replies. A JSON member
 * that is missing, mistyped or out of range comes back as nullopt and the caller words the
 * refusal; json_body alone has already made the reply when it returns nullopt.
 */
#include "reply.hpp"

#include <algorithm>
#include <cctype>

namespace sim::web {

using nlohmann::json;

void reply_error(Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", message}}.dump(), "application/json");
}

void reply_json(Response& res, const json& j) {
  res.set_content(j.dump(), "application/json");
  res.set_header("Cache-Control", "no-store");
}

std::optional<json> json_body(const Request& req, Response& res) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reply_error(res, 400, "the body is not a JSON object");
    return std::nullopt;
  }
  return j;
}

std::optional<int> int_member(const json& j, const char* name, int lo, int hi) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<bool> bool_member(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> query_number(const Request& req, const char* name) {
  if (!req.has_param(name)) return 0;
  const std::string v = req.get_param_value(name);
  // At most 19 digits: the largest, 9999999999999999999, is still below 2^64, so stoull cannot
  // overflow. Signs and spaces are refused as well, which stoull itself would accept.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(v);
}

bool valid_client(const std::string& id) {
  // The unsigned char matters: isalnum is undefined for a negative char.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
}

}  // namespace sim::web
