// The notice board's command body (load_notices) and its page request. The other notice commands
// (dismiss, snooze, replay) work on the local state only (client/notice_state.hpp).
//
// Unlike the account command frame, every failure here is the board's failure form: no message,
// no relogin, and the session and its files stay, whatever the service answered.
// Blocking (one request per page, pages one after the other): run on a task of the async runtime.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "client/errors.hpp"
#include "client/http.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

// A GET whose query is a JSON object. Plain form: the object's query text in clear behind the
// path. Encrypted form (security_config_from_env of the base, chosen anew per call): the object's
// compact JSON is the encrypted "q" payload and nothing follows in clear. Error texts never hold
// the session's secrets.
[[nodiscard]] ClientResult<RawResponse> get_with_query_object(const SessionAuth& auth,
                                                              std::string_view base,
                                                              std::string_view path,
                                                              const nlohmann::json& query);

// The whole board: pages of "/user/notice/fetch", the local state, the popup flag of
// VORLANE_NOTICE_POPUP, and the banner and popup choice. Never fails: a failure is the failure
// form, or (popup flag set) the local test notice alone.
[[nodiscard]] nlohmann::ordered_json fetch_notice_board(
    AppState& state, std::string_view today, const std::vector<std::int64_t>& session_hidden);

}  // namespace vorla::desktop
