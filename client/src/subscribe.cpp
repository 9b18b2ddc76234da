/*
 * Fetches the account's subscription summary and the subscription content itself, as two separate
 * calls. The summary call sends an authorised request, plain or encrypted, and turns the JSON
 * answer into display strings; only the subscription address is required, and other missing values
 * get placeholder text. The content call takes such an address, asks for the meta format and
 * accepts either a YAML mapping or base64 text that decodes to one mentioning proxies. Failures
 * come back as ClientError values, and messages taken from server answers have addresses and
 * credentials masked.
 */
#include "client/subscribe.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/answer_checks.hpp"
#include "client/api_base.hpp"
#include "client/security.hpp"
#include "security_codec.hpp"

namespace vorla {
namespace {

constexpr std::string_view kUnknown = "Unknown";

// Returns a pointer into the given value, valid only as long as that value lives. Null means that
// the key is absent or the value is not an object; a JSON null is returned as a real pointer, and
// the callers below word the two cases differently.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> trimmed_text(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string t(trim_white_space(v->get_ref<const std::string&>()));
  // A blank string counts as absent, so callers fall back in the same way for "" and for a missing
  // key.
  if (t.empty()) return std::nullopt;
  return t;
}

// A non-negative JSON integer; fractions, negatives and other types count as absent.
std::optional<std::uint64_t> byte_count(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  // Unsigned is tested first because the JSON library also reports unsigned numbers as integers,
  // and reading one above the signed maximum as signed would make it negative.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> signed_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string plan_text(const nlohmann::json* data) {
  const nlohmann::json* plan = data ? member(*data, "plan") : nullptr;
  // No plan at all, missing or null, has its own wording. A plan that is present but is not an
  // object or has no usable name is reported as Unknown.
  if (plan == nullptr || plan->is_null()) return "无套餐";
  if (plan->is_object()) {
    if (std::optional<std::string> name = trimmed_text(member(*plan, "name"))) return *name;
  }
  return std::string(kUnknown);
}

std::string traffic_text(const nlohmann::json* data) {
  const auto count = [&](const char* key) {
    return byte_count(data ? member(*data, key) : nullptr);
  };
  const std::optional<std::uint64_t> u = count("u");
  const std::optional<std::uint64_t> d = count("d");
  const std::optional<std::uint64_t> total = count("transfer_enable");
  const auto text = [](std::optional<std::uint64_t> n) {
    return n ? byte_text(*n) : std::string(kUnknown);
  };
  std::optional<std::uint64_t> used;
  // The used figure needs both counts; with one missing it is Unknown rather than a partial sum.
  // With u = 1024 and d = 512 it is 1536, shown as "1.50 KiB".
  if (u && d) {
    // Comparing against the room left above u cannot itself wrap, so a sum that is too large is
    // held at the maximum instead of starting again from zero.
    used = *d > std::numeric_limits<std::uint64_t>::max() - *u
               ? std::numeric_limits<std::uint64_t>::max()
               : *u + *d;
  }
  return "上行 " + text(u) + " · 下行 " + text(d) + " · 已用 " + text(used) + " / 总量 " +
         text(total);
}

std::string expires_text(const nlohmann::json* data) {
  const nlohmann::json* v = data ? member(*data, "expired_at") : nullptr;
  if (v == nullptr) return std::string(kUnknown);
  // Null is an answer in its own right, meaning that no expiry is set, whereas a missing key or a
  // value that cannot be formatted as a time stays Unknown.
  if (v->is_null()) return "未设置";
  if (std::optional<std::int64_t> secs = signed_integer(*v)) {
    if (std::optional<std::string> t = format_unix_time(*secs)) return *t;
  }
  return std::string(kUnknown);
}

std::string reset_day_text(const nlohmann::json* data) {
  const nlohmann::json* v = data ? member(*data, "reset_day") : nullptr;
  if (v == nullptr) return std::string(kUnknown);
  // As with the expiry, null and a missing key read differently. A number is printed as a count of
  // days: 5 gives "5 天".
  if (v->is_null()) return "无";
  if (std::optional<std::int64_t> day = signed_integer(*v)) return std::to_string(*day) + " 天";
  return std::string(kUnknown);
}

// An Api error's message with URLs masked and each secret longer than 7 bytes redacted.
ClientError clean_answer_error(ClientError error, const std::vector<std::string>& secrets) {
  if (error.kind() != ClientErrorKind::Api) return error;
  ApiErrorInfo info = error.api_info();
  std::vector<std::string> long_ones;
  for (const std::string& s : secrets) {
    // Replacing a very short string could blank out unrelated parts of the message. This also
    // drops empty entries, such as the bare credential when get_subscribe finds no prefix to cut.
    if (s.size() > 7) long_ones.push_back(s);
  }
  info.message = redact_secrets(mask_urls(info.message), long_ones);
  return ClientError::api(std::move(info));
}

// The most specific wording each kind of error has: the transport text, the server's own message,
// or the general message for the remaining kinds.
std::string failure_text(const ClientError& error) {
  if (error.kind() == ClientErrorKind::Transport) return error.transport_text();
  if (error.kind() == ClientErrorKind::Api) return error.api_info().message;
  return client_error_message(error).message;
}

// The answer's (status, plaintext body): plain, or encrypted with one plain retry after a failed
// send. Errors are returned as they come.
ClientResult<RawResponse> fetch_summary_answer(const HttpClient& client, std::string_view base,
                                               const std::string& authorization,
                                               const std::optional<SecurityConfig>& config) {
  const std::string plain_url = api_url(base, kSubscribePath);
  if (!config) return get_json_plain(client, plain_url, authorization);
  ClientResult<EncryptedRequest> enc =
      encrypt_get_request(*config, base, kSubscribePath, std::nullopt);
  // A failure to encrypt is returned at once; the plain retry below applies only after a request
  // was attempted.
  if (!enc) return fail(std::move(enc).error());
  HttpRequest http;
  http.url = enc->url;
  http.headers = {{"Accept", "*/*"},
                  {"Authorization", authorization},
                  {"User-Agent", std::string(kUserAgent)},
                  {"x-salt", enc->salt}};
  // The header asks for an encrypted answer only when the configuration wants one; the same
  // configuration is passed on when the answer is read.
  if (config->encrypt_response) http.headers.emplace_back("x-encrypt-response", "1");
  Result<HttpAnswer, HttpFailure> answer = send_http(client, http);
  if (!answer) {
    // A body that fails after the answer's headers arrived was a received answer: no retry.
    if (answer.error().stage == HttpFailure::Stage::Read)
      return fail(std::move(answer).error().error);
    // Kept before the retry so that, when both attempts fail in transport, the message can name
    // both causes. If the retry fails in another way, such as with an API error, that error is
    // returned alone.
    const std::string first = failure_text(answer.error().error);
    ClientResult<RawResponse> retry = get_json_plain(client, plain_url, authorization);
    if (retry) return retry;
    if (retry.error().kind() == ClientErrorKind::Transport) {
      return fail(ClientError::transport(first + "；明文接口 " + plain_url + " 也失败：" +
                                         retry.error().transport_text()));
    }
    return fail(std::move(retry).error());
  }
  return read_decrypted_response(*answer, config);
}

bool is_yaml_mapping(const std::string& text) {
  try {
    // The loader throws on malformed input, which counts as not a mapping. Base64 text usually
    // loads as a plain scalar, so it fails the map test and goes on to the decoding step.
    const YAML::Node node = YAML::Load(text);
    return node.IsMap();
  } catch (...) {
    return false;
  }
}

bool has_flag_meta(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = url.substr(q + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    // Compares whole parameters, so "flag=meta2" and "myflag=meta" do not match. For the last
    // parameter amp is npos and substr takes all that remains.
    if (rest.substr(0, amp) == "flag=meta") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string byte_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at TiB, the last unit in the table, so larger amounts just grow in number: 1024 TiB is
  // shown as "1024.00 TiB". For 1536 bytes one division gives 1.5 and the text "1.50 KiB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  // to_chars ignores the process locale (GTK sets the user's, which may write "1,50").
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2).ptr;
  // to_chars writes no terminating zero, so the string is built from the returned end pointer.
  return std::string(buf, end) + " " + kUnits[unit];
}

ClientResult<SubscribeInfo> read_subscribe_answer(std::uint16_t status, std::string_view body) {
  ClientResult<nlohmann::json> value = parse_api_response(status, body);
  if (!value) return fail(std::move(value).error());
  // Points into the parsed answer, which has to stay alive until the fields below are copied out.
  // If "data" is missing or not an object, the lookups find nothing and the call ends at the
  // address check.
  const nlohmann::json* data = member(*value, "data");
  SubscribeInfo info;
  std::optional<std::string> url = trimmed_text(data ? member(*data, "subscribe_url") : nullptr);
  if (!url) {
    // Never built from the token: a hand-made address could point anywhere.
    return fail(make_api_error(
        status,
        "HTTP " + std::to_string(status) + "：响应没有 data.subscribe_url，已拒绝手拼订阅地址",
        false, false));
  }
  info.subscribe_url = std::move(*url);
  // The token stays optional, with no placeholder, so callers can tell that it was not given.
  info.token = trimmed_text(data ? member(*data, "token") : nullptr);
  info.email =
      trimmed_text(data ? member(*data, "email") : nullptr).value_or(std::string(kUnknown));
  info.plan = plan_text(data);
  info.traffic = traffic_text(data);
  info.expires = expires_text(data);
  info.reset_day = reset_day_text(data);
  return info;
}

ClientResult<SubscribeInfo> get_subscribe(std::string_view base,
                                          const std::optional<SecurityConfig>& config,
                                          const SessionAuth& auth,
                                          std::optional<std::string_view> proxy) {
  // The credentials are normalised and the client is built before any traffic, so a bad login
  // value or proxy fails without a request being sent.
  ClientResult<std::string> authorization = normalize_bearer(auth);
  if (!authorization) return fail(std::move(authorization).error());
  ClientResult<HttpClient> client = build_http_client(proxy);
  if (!client) return fail(std::move(client).error());
  ClientResult<RawResponse> answer = fetch_summary_answer(*client, base, *authorization, config);
  if (!answer) return fail(std::move(answer).error());
  ClientResult<SubscribeInfo> info = read_subscribe_answer(answer->status, answer->body);
  if (!info) {
    std::string credential;
    // The message may quote the credential without its scheme, so the part after the seven
    // characters of "Bearer " is added as a secret of its own beside the full value.
    if (auth.auth_data.starts_with("Bearer ")) {
      credential = std::string(trim_white_space(std::string_view(auth.auth_data).substr(7)));
    }
    return fail(clean_answer_error(std::move(info).error(),
                                   {auth.auth_data, auth.token, std::move(credential)}));
  }
  return info;
}

// Adds the parameter with the separator the address needs: "/s" becomes "/s?flag=meta", "/s?"
// becomes "/s?flag=meta" and "/s?a=1" becomes "/s?a=1&flag=meta". An address that already has it
// is returned unchanged.
std::string subscription_request_url(std::string_view url) {
  std::string out(url);
  if (has_flag_meta(url)) return out;
  if (url.find('?') == std::string_view::npos) return out + "?flag=meta";
  if (url.ends_with('?') || url.ends_with('&')) return out + "flag=meta";
  return out + "&flag=meta";
}

ClientResult<std::string> fetch_subscription_content(std::string_view subscribe_url,
                                                     std::optional<std::string_view> proxy) {
  const std::string_view url = trim_white_space(subscribe_url);
  // White space inside the address is refused, and so is "#", since a parameter appended after a
  // fragment would not reach the server. The scheme has to be written in lower case.
  if (url.find_first_of("\t\n\r #") != std::string_view::npos ||
      !(url.starts_with("http://") || url.starts_with("https://"))) {
    return fail(ClientError(ClientErrorKind::InvalidSubscribeUrl));
  }
  const std::string request_url = subscription_request_url(url);
  ClientResult<HttpClient> client = build_http_client(proxy);
  if (!client) return fail(std::move(client).error());
  HttpRequest http;
  http.url = request_url;
  http.headers = {{"User-Agent", std::string(kSubscriptionUserAgent)}, {"Accept", "*/*"}};
  Result<HttpAnswer, HttpFailure> answer = send_http(*client, http);
  if (!answer) {
    HttpFailure failure = std::move(answer).error();
    // The text of a failed send can contain the request address, so its addresses are masked;
    // other failures are passed on as they are.
    if (failure.stage == HttpFailure::Stage::Send &&
        failure.error.kind() == ClientErrorKind::Transport) {
      return fail(ClientError::transport(mask_urls(failure.error.transport_text())));
    }
    return fail(std::move(failure.error));
  }
  const std::uint16_t status = answer->status;
  const std::string& body = answer->body;
  if (status < 200 || status > 299) {
    std::vector<std::string> secrets;
    if (subscribe_url.size() > 7) secrets.emplace_back(subscribe_url);
    if (request_url.size() > 7) secrets.push_back(request_url);
    const std::string text = redact_secrets(mask_urls(body_error_text(body)), secrets);
    if (status == 401) return fail(make_api_error(status, text, true, false));
    if (status == 403) {
      // The body has not been checked for valid UTF-8 at this point, so it is converted leniently
      // before it is searched. An empty 403 body or one with "token is error" sets a different
      // flag on the error than a 401 does; any other 403 is an ordinary API error.
      const std::string lossy = utf8_lossy(body);
      const std::string_view trimmed = trim_white_space(lossy);
      if (trimmed.empty() || trimmed.find("token is error") != std::string_view::npos) {
        return fail(make_api_error(status, text, false, true));
      }
    }
    return fail(make_api_error(status, text, false, false));
  }
  if (!is_valid_utf8(body)) return fail(ClientError(ClientErrorKind::UndecodableContent));
  std::string trimmed(trim_white_space(body));
  // Plain YAML is tried first and returned trimmed but otherwise unchanged; only text that is not
  // a mapping is tried as base64.
  if (is_yaml_mapping(trimmed)) return trimmed;
  if (std::optional<std::string> decoded = decode_subscription_body(trimmed))
    return std::move(*decoded);
  return fail(ClientError(ClientErrorKind::UndecodableContent));
}

// Removes white space, which may wrap the base64 over several lines, then decodes it and accepts
// the result only if it is valid UTF-8 and contains "proxies". Nothing is returned for any other
// input.
std::optional<std::string> decode_subscription_body(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t maximal = 0;
    const std::size_t n = utf8_sequence_length(text, i, &maximal);
    if (n == 0) {
      // Invalid bytes are copied rather than dropped; leaving them out could turn damaged text
      // into something that looks like proper base64.
      compact.append(text.substr(i, maximal));
      i += maximal;
      continue;
    }
    if (!is_unicode_white_space(utf8_decode(text.substr(i, n)))) compact.append(text.substr(i, n));
    i += n;
  }
  // Padded base64 comes in groups of four, so a compacted length of 18 is refused while 20 goes on
  // to the decoder. Very short texts are refused outright.
  if (compact.size() < 16 || compact.size() % 4 != 0) return std::nullopt;
  Result<std::string, std::string> decoded = base64_decode(compact);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  if (decoded->find("proxies") == std::string::npos) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace vorla
