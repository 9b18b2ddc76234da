// In-memory state of the dev service: one DevState behind one mutex. Route handlers registered
// through api_route run with `mu` held; raw handlers take it themselves, only to copy or swap.
// Later areas add their own fields below (accounts, orders, tickets, notices ...).
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "area_state.hpp"
#include "dev_crypto.hpp"

namespace vorla::dev {

// A failure armed for the next `count` API requests whose path matches (see dev_routes.cpp).
struct Fault {
  std::string path;  // API path below "/api/v1" ("/user/info"), or "*"
  std::string mode;  // "delay", "reply", "close", "oversize", "redirect", "answer"
  int count = 1;     // remaining uses; -1 = until cleared
  nlohmann::json params;
};

struct DevState {
  // Constant after start-up.
  std::string sec_password;
  Key key{};

  // Guarded by mu.
  std::mutex mu;
  std::vector<nlohmann::ordered_json> requests;  // every API request, decrypted, in arrival order
  std::vector<Fault> faults;
  AccountAreas areas;  // notices, invitation, traffic, ticket list (area_state.hpp)
};

}  // namespace vorla::dev
