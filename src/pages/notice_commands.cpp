// load_notices: the notice board over the service's pages and the local notice state.
#include "desktop/pages/notice_commands.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "client/answer_checks.hpp"
#include "client/api_base.hpp"
#include "client/notice_board.hpp"
#include "client/notice_state.hpp"
#include "client/security.hpp"
#include "desktop/pages/commands.hpp"

namespace vorla::desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kNoticePath = "/user/notice/fetch";

// One page's notices, or none when the request, the answer rule or the list lookup failed. The
// error itself is never shown.
std::optional<notice::NoticePage> fetch_page(const SessionAuth& auth, const std::string& base,
                                             int page) {
  const json query = {{"current", page}};
  ClientResult<RawResponse> raw = get_with_query_object(auth, base, kNoticePath, query);
  if (!raw) return std::nullopt;
  ClientResult<json> answer = parse_api_response(raw->status, raw->body);
  if (!answer) return std::nullopt;
  return notice::read_notice_page(*answer);
}

// Steps after the session copy and the base: pages, then the choices.
ordered_json board_for(const std::filesystem::path& data_dir, const SessionAuth& auth,
                       const std::string& base, std::string_view today,
                       const std::vector<std::int64_t>& session_hidden) {
  const notice::NoticeState local = notice::load_notice_state(data_dir);
  const bool popup_flag = notice::popup_flag_from_env_value(std::getenv("VORLANE_NOTICE_POPUP"));
  notice::NoticeCollector collected;
  bool failed = false;
  for (int page = notice::kFirstPage; page <= notice::kLastPage; ++page) {
    std::optional<notice::NoticePage> read = fetch_page(auth, base, page);
    if (!read) {
      failed = true;
      break;
    }
    if (!collected.add_page(*read)) break;
  }
  std::vector<notice::NoticeItem> items;
  if (failed) {
    // With the popup flag the test notice still shows; the service's notices are all dropped.
    if (!popup_flag) return notice::notice_board_failure();
  } else {
    items = collected.take_items();
  }
  return notice::notice_board_reply(std::move(items), popup_flag, local, today, session_hidden);
}

}  // namespace

ClientResult<RawResponse> get_with_query_object(const SessionAuth& auth, std::string_view base,
                                                std::string_view path, const json& query) {
  ApiRequest request;
  request.base = std::string(base);
  request.auth = auth;
  request.method = "GET";
  request.path = std::string(path);
  request.query = notice::query_text_from_object(query);
  request.query_payload = query.dump();
  return api_request(request, security_config_from_env(request.base));
}

ordered_json fetch_notice_board(AppState& state, std::string_view today,
                                const std::vector<std::int64_t>& session_hidden) {
  const std::optional<Session> session = state.session.get();
  if (!session) return notice::notice_board_failure();
  ClientResult<std::string> base = normalize_api_base(session->api_base);
  if (!base) return notice::notice_board_failure();
  try {
    return board_for(state.data_dir, SessionAuth{session->auth_data, session->token}, *base, today,
                     session_hidden);
  } catch (const std::exception&) {
    // An answer that made a reader throw fails like any unreadable answer.
    return notice::notice_board_failure();
  }
}

CommandReply cmd_load_notices(CommandContext& ctx, const LoadNoticesArgs& args) {
  return fetch_notice_board(ctx.state, args.today, args.session_hidden);
}

}  // namespace vorla::desktop
