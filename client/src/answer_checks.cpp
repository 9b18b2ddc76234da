/*
 * Decides whether an HTTP answer counts as a success and builds the error when it does not.
 * parse_api_response is the common gate: the action and login checks both pass through it, and
 * login then takes its credentials from "data". Error text comes from the answer's own message
 * fields, with the raw body as fallback. node_list_failure works at the other end, turning a
 * finished error into a reply and dropping the session when the error asks for a new login.
 */
#include "client/answer_checks.hpp"

#include "base/white_space.hpp"
#include "client/http.hpp"

namespace vorla {
namespace {

// Just a text other than "success" fails. {"status":"fail"} fails, while a missing "status", a
// number there or a top-level array leaves the verdict to the HTTP status.
bool failing_status_field(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("status");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() != "success";
}

// Null stands for both "not an object" and "no such key". A key holding JSON null gives a real
// pointer, so callers still test the type. The pointer refers into value and must not outlive it.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Missing data, a missing key, a wrong type and a blank text all give "", which lets the login
// check use a single emptiness test.
std::string trimmed_string_member(const nlohmann::json* data, const char* key) {
  const nlohmann::json* v = data ? member(*data, key) : nullptr;
  if (v == nullptr || !v->is_string()) return {};
  return std::string(trim_white_space(v->get_ref<const std::string&>()));
}

}  // namespace

std::optional<nlohmann::json> parse_answer_json(std::string_view text) {
  return parse_json(text, kAnswerJsonRules);
}

// Collects "message", then "error", then the entries of "errors". For
// {"message":"Bad","error":"Bad","errors":{"email":["taken"]}} the result is "Bad；email: taken",
// because the repeated text is dropped.
std::string api_error_message(const nlohmann::json& value, std::string_view body) {
  if (!value.is_object()) return body_error_text(body);
  std::vector<std::string> parts;
  std::string message;
  if (const nlohmann::json* m = member(value, "message"); m && m->is_string()) {
    message = std::string(trim_white_space(m->get_ref<const std::string&>()));
    if (!message.empty()) parts.push_back(message);
  }
  if (const nlohmann::json* e = member(value, "error"); e && e->is_string()) {
    std::string error(trim_white_space(e->get_ref<const std::string&>()));
    if (!error.empty() && error != message) parts.push_back(std::move(error));
  }
  if (const nlohmann::json* errors = member(value, "errors"); errors && errors->is_object()) {
    // nlohmann::json keeps object members in ascending byte order of their names.
    for (const auto& [name, entry] : errors->items()) {
      if (entry.is_string()) {
        parts.push_back(name + ": " + entry.get<std::string>());
      } else if (entry.is_array()) {
        for (const nlohmann::json& item : entry) {
          if (item.is_string()) parts.push_back(name + ": " + item.get<std::string>());
        }
      }
    }
  }
  // An object without usable text, such as {"status":"fail"}, shows the body itself rather than an
  // empty error.
  if (parts.empty()) return body_error_text(body);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "；";
    joined += parts[i];
  }
  // The cut applies to the joined text, so all field errors share one length limit.
  return truncate_message(joined);
}

ClientResult<nlohmann::json> parse_api_response(std::uint16_t status, std::string_view body) {
  // The HTTP status alone decides this. A 200 answer with "status":"fail" is an error that keeps
  // the session.
  const bool relogin = status == 401;
  std::optional<nlohmann::json> value = parse_answer_json(body);
  // A body that is not JSON fails even with a 2xx status, for example an HTML page sent with 200.
  if (!value) return fail(make_api_error(status, body_error_text(body), relogin, false));
  if (status >= 200 && status <= 299 && !failing_status_field(*value)) return std::move(*value);
  return fail(make_api_error(status, api_error_message(*value, body), relogin, false));
}

ClientStatus check_action_response(std::uint16_t status, std::string_view body) {
  ClientResult<nlohmann::json> value = parse_api_response(status, body);
  if (!value) return fail(std::move(value).error());
  return {};
}

ClientResult<LoginAnswer> parse_login_response(std::uint16_t status, std::string_view body) {
  ClientResult<nlohmann::json> value = parse_api_response(status, body);
  if (!value) return fail(std::move(value).error());
  const nlohmann::json* data = member(*value, "data");
  // A "data" that is absent or not an object becomes null, leaves both texts empty and so ends in
  // the missing-field error below.
  const nlohmann::json* object = data && data->is_object() ? data : nullptr;
  LoginAnswer answer;
  answer.auth_data = trimmed_string_member(object, "auth_data");
  answer.token = trimmed_string_member(object, "token");
  if (const nlohmann::json* admin = object ? member(*object, "is_admin") : nullptr) {
    // Other types, such as the text "1" or the number 1.0, leave is_admin at its default. A
    // negative integer counts as true.
    if (admin->is_boolean()) {
      answer.is_admin = admin->get<bool>();
    } else if (admin->is_number_integer()) {
      // An unsigned value above the signed 64-bit range does not fit and counts as false.
      answer.is_admin = admin->is_number_unsigned() ? admin->get<std::uint64_t>() != 0 &&
                                                          admin->get<std::uint64_t>() <=
                                                              static_cast<std::uint64_t>(INT64_MAX)
                                                    : admin->get<std::int64_t>() != 0;
    }
  }
  if (answer.auth_data.empty() || answer.token.empty()) {
    // The text already starts with "HTTP ", so make_api_error adds no second prefix.
    return fail(make_api_error(
        status, "HTTP " + std::to_string(status) + "：响应缺少 auth_data 或 token", false, false));
  }
  // Used as a check: the normalised value is dropped and the caller gets the trimmed auth_data as
  // received.
  ClientResult<std::string> bearer = normalize_bearer({answer.auth_data, answer.token});
  if (!bearer) return fail(std::move(bearer).error());
  return answer;
}

nlohmann::ordered_json node_list_failure(const std::filesystem::path& data_dir,
                                         const ClientError& error,
                                         const std::function<void()>& forget_session) {
  ClientErrorMessage text = client_error_message(error);
  // The flag comes from the message conversion, where an Api error alone can set it; other
  // failures leave files and memory untouched.
  if (text.relogin) {
    (void)clear_session_files(data_dir);  // ignored: the session goes from memory regardless
    // Calling an empty std::function would throw, so a caller without a session in memory may pass
    // none.
    if (forget_session) forget_session();
  }
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["relogin"] = text.relogin;
  reply["message"] = "节点列表读取失败。" + text.message;
  reply["nodes"] = nlohmann::ordered_json::array();
  return reply;
}

}  // namespace vorla
