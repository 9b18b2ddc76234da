// Shared pieces of the account areas' routes (notices, ticket list, invitation, traffic): who is
// signed in (a sign-in of AccountAreas::sessions or one of the shop's), query numbers of either
// request form, pages of a list, and the body of a "/__dev/" control. area_account needs
// DevState::mu held (api_route handlers hold it); the rest are plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_route.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vorla::dev {

// The account's e-mail, or nullptr (the route answers 401).
[[nodiscard]] const std::string* area_account(const DevState& state, const DevRequest& req);

// The current time in Unix seconds.
[[nodiscard]] std::int64_t area_now();

// A query parameter of the plain form or a member of the encrypted form's "q" payload, as an
// integer; `fallback` when absent or not a number.
[[nodiscard]] std::int64_t area_int_param(const DevRequest& req, const std::string& name,
                                          std::int64_t fallback);

// Page `current` (from 1) of `per` items; empty beyond the end or for a page below 1.
[[nodiscard]] nlohmann::ordered_json area_page(const std::vector<nlohmann::ordered_json>& items,
                                               std::int64_t current, std::int64_t per);

// The JSON object of a control request and the account it names ("email", default the demo
// account); none after answering 400 when the body is not an object.
struct ControlRequest {
  nlohmann::json fields;
  std::string email;
};
[[nodiscard]] std::optional<ControlRequest> area_control_request(const httplib::Request& req,
                                                                httplib::Response& res);

}  // namespace vorla::dev
