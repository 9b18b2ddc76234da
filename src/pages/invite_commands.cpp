// load_invite: the invitation code and link, the code created when the account has none, the
// confirmed commission and the commission records, on the account command frame. Missing pieces
// become gap texts; only the code calls and a rejected sign-in fail the command.
#include <optional>
#include <string>
#include <utility>

#include "client/answer_checks.hpp"
#include "client/invite.hpp"
#include "client/security.hpp"
#include "desktop/pages/account_frame.hpp"
#include "desktop/pages/commands.hpp"

namespace vorla::desktop {
namespace {

// Every error of this command's calls, send failures included, passes rewrite_error_hint once
// before it is judged: so the calls are made here rather than through account_data, which leaves
// send failures as they are.
ClientResult<AccountAnswer> invite_get(const AccountCall& call, std::string_view path,
                                       std::optional<std::string> query = std::nullopt) {
  ApiRequest request;
  request.base = call.base;
  request.auth = call.auth;
  request.method = "GET";
  request.path = std::string(path);
  request.query = std::move(query);
  auto raw = api_request(request, security_config_from_env(request.base));
  if (!raw) return fail(rewrite_error_hint(std::move(raw).error()));
  auto value = parse_api_response(raw->status, raw->body);
  if (!value) return fail(rewrite_error_hint(std::move(value).error()));
  return AccountAnswer{raw->status, std::move(value).value()};
}

bool asks_relogin(const ClientError& error) {
  return error.kind() == ClientErrorKind::Api && error.api_info().relogin;
}

ClientResult<invite::InviteCodes> fetch_invite_codes(const AccountCall& call) {
  auto answer = invite_get(call, "/user/invite/fetch");
  if (!answer) return fail(std::move(answer).error());
  return invite::read_invite_codes(answer->value);
}

// The site address from the user's, else the public configuration; none when neither gives one.
// Only a rejected sign-in is an error.
ClientResult<std::optional<std::string>> find_site_url(const AccountCall& call) {
  for (std::string_view path : {"/user/comm/config", "/guest/comm/config"}) {
    auto answer = invite_get(call, path);
    if (!answer) {
      if (asks_relogin(answer.error())) return fail(std::move(answer).error());
      continue;
    }
    if (auto site = invite::read_site_url(answer->value)) return site;
  }
  return std::optional<std::string>();
}

// Records of pages 1..5; a relogin error fails the command, any other error becomes the gap.
ClientStatus read_records(const AccountCall& call, invite::InvitePayload& out) {
  invite::InviteRecords records;
  for (int page = 1; page <= invite::kMaxRecordPages; ++page) {
    std::optional<ClientError> error;
    auto answer = invite_get(call, "/user/invite/details", invite::records_query(page));
    if (!answer) {
      error = std::move(answer).error();
    } else if (auto read = invite::read_records_page(answer->status, answer->value); !read) {
      error = answer_error(std::move(read).error());
    } else if (!records.add_page(std::move(read).value())) {
      break;
    }
    if (error) {
      if (asks_relogin(*error)) return fail(std::move(*error));
      // The records collected so far are dropped with the total.
      out.records = nlohmann::ordered_json::array();
      out.records_total = std::nullopt;
      out.records_gap = invite::records_gap_text(*error);
      return {};
    }
  }
  out.records = records.records();
  out.records_total = records.total();
  return {};
}

}  // namespace

CommandReply cmd_load_invite(CommandContext& ctx, const NoArgs&) {
  return run_account_command(
      ctx.state, invite::invite_payload({}), [](const AccountCall& call) -> AccountOutcome {
        auto codes = fetch_invite_codes(call);
        if (!codes) return std::move(codes).error();
        if (codes->code.empty() && codes->link.empty()) {
          // Tried once: a second fetch that still has no code ends as the "no code" gap.
          auto saved = invite_get(call, "/user/invite/save");
          if (!saved) return std::move(saved).error();
          if (auto done = invite::check_invite_saved(saved->status, saved->value); !done) {
            return answer_error(std::move(done).error());
          }
          codes = fetch_invite_codes(call);
          if (!codes) return std::move(codes).error();
        }
        invite::InvitePayload payload;
        payload.link = codes->link;
        payload.code = codes->code;
        payload.confirmed_commission = codes->commission;
        if (!payload.code.empty() && payload.link.empty()) {
          auto site = find_site_url(call);
          if (!site) return std::move(site).error();
          invite::LinkOrGap made = invite::site_link(*site, payload.code);
          payload.link = std::move(made.link);
          payload.gap = std::move(made.gap);
        }
        payload.gap = invite::final_gap(payload.link, payload.code, std::move(payload.gap));
        if (auto records = read_records(call, payload); !records) return std::move(records).error();
        return AccountSuccess{invite::invite_payload(std::move(payload)), ""};
      });
}

}  // namespace vorla::desktop
