// State of the dev service's notice board, invitation, traffic log and ticket list, held in
// DevState (guarded by DevState::mu like the rest). The notice list is the service's own; the
// invitation and traffic records belong to accounts, by e-mail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorla::dev {

struct ShopState;  // shop_state.hpp

struct NoticeArea {
  std::vector<nlohmann::ordered_json> notices;  // as the service sends them, newest first
  int page_size = 5;
  bool with_total = true;  // answer "total" beside the list
  bool paged_shape = false;  // {"data": {"data": [..], "total"}} instead of {"data": [..], "total"}
  std::int64_t fail_page = 0;  // this page answers HTTP 500 (0: none)
};

struct InviteAccount {
  std::vector<std::string> codes;               // the account's invitation codes, oldest first
  std::vector<nlohmann::ordered_json> records;  // commission records as the service sends them
  std::int64_t confirmed_cents = 0;             // "stat"[1]
};

struct InviteArea {
  std::map<std::string, InviteAccount> accounts;
  bool user_config_has_site = true;  // "/user/comm/config" answers "app_url"
};

struct TrafficArea {
  std::map<std::string, std::vector<nlohmann::ordered_json>> records;  // newest first
  int page_size = 50;
};

// One message of a ticket's conversation as the list shows it; the user's own messages come from
// the shop's ticket record, the staff's from POST /__dev/tickets/answer.
struct TicketTurn {
  bool staff = false;
  std::string text;
  std::int64_t at = 0;
};

struct TicketLog {
  std::int64_t created_at = 0;
  std::size_t user_seen = 0;  // the shop ticket's messages already in `turns`
  std::vector<TicketTurn> turns;
};

struct AccountAreas {
  // Sign-ins these areas accept besides the shop's: "Authorization" value -> e-mail (filled by
  // POST /__dev/session; the sign-in road can add its own here).
  std::map<std::string, std::string> sessions;
  // The shop's state, for the tickets its actions keep; published by register_shop_routes.
  std::shared_ptr<ShopState> shop;
  NoticeArea notice;
  InviteArea invite;
  TrafficArea traffic;
  std::map<std::int64_t, TicketLog> ticket_logs;  // by ticket id
};

}  // namespace vorla::dev
