// Answer checks of the service API: when an answer is a success, the Api error of one that is
// not, the sign-in answer, and the node list's failure reply.
// Answers are untrusted: they are read by base's JSON reader, nesting limited to kMaxJsonDepth.
// Pure functions, any thread (node_list_failure removes two files and calls its callback).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "client/errors.hpp"

namespace vorla {

// How answers of the service and texts inside them are read: as lenient as nlohmann's own parser
// (a key given twice keeps its last value, a leading byte-order mark is skipped), with the depth
// limit of all untrusted input.
inline constexpr JsonRules kAnswerJsonRules{.duplicate_key = DuplicateKey::LastWins,
                                            .skip_byte_order_mark = true};

// One JSON value, white space around it allowed, under kAnswerJsonRules; none for anything else.
[[nodiscard]] std::optional<nlohmann::json> parse_answer_json(std::string_view text);

// The JSON value of a successful answer: status 200..299 and no "status" string other than
// "success". Anything else is an Api error (relogin on 401).
[[nodiscard]] ClientResult<nlohmann::json> parse_api_response(std::uint16_t status,
                                                              std::string_view body);

// The same check when the content is not needed.
[[nodiscard]] ClientStatus check_action_response(std::uint16_t status, std::string_view body);

struct LoginAnswer {
  std::string auth_data;  // trimmed, begins with "Bearer "
  std::string token;      // trimmed, not empty
  bool is_admin = false;
};

[[nodiscard]] ClientResult<LoginAnswer> parse_login_response(std::uint16_t status,
                                                             std::string_view body);

// The error text of a failed answer: "message", "error" and the "errors" object's entries joined
// by "；", cut to 500 characters; the body's text when there are none.
[[nodiscard]] std::string api_error_message(const nlohmann::json& value, std::string_view body);

// The failure reply of load_nodes: {"ok": false, "relogin", "message": "节点列表读取失败。" + the
// user message, "nodes": []}. When the error asks for a new sign-in, the session files in
// `data_dir` are removed (a failure is ignored) and then `forget_session` is called, which must
// clear the in-memory session under its own lock.
[[nodiscard]] nlohmann::ordered_json node_list_failure(const std::filesystem::path& data_dir,
                                                       const ClientError& error,
                                                       const std::function<void()>& forget_session);

}  // namespace vorla
