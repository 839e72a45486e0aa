// How the panel's API reads a request and makes its reply: JSON bodies and members checked
// against their ranges, query numbers, client ids, and the error reply every refusal makes.
#pragma once

#include "http.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sim::web {

// {"error": message} with `status`.
void reply_error(Response& res, int status, const std::string& message);
// `j`, not to be cached.
void reply_json(Response& res, const nlohmann::json& j);

// The request's JSON object (its Content-Type and size checked by the guard), or nullopt with
// the reply already made.
[[nodiscard]] std::optional<nlohmann::json> json_body(const Request& req, Response& res);
// An integer member within [lo, hi].
[[nodiscard]] std::optional<int> int_member(const nlohmann::json& j, const char* name, int lo, int hi);
[[nodiscard]] std::optional<bool> bool_member(const nlohmann::json& j, const char* name);
// A whole-number query parameter, 0 when absent.
[[nodiscard]] std::optional<std::uint64_t> query_number(const Request& req, const char* name);

// A page's name for itself: letters, digits, '-' and '_', at most 64.
[[nodiscard]] bool valid_client(const std::string& id);

}  // namespace sim::web
