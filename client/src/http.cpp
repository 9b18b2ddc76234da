/*
 * Builds requests, runs them over libcurl and turns the outcome into an answer or a described
 * error. send_http sits at the centre: it sets up a fresh curl handle, and on_header and on_body
 * fill one Transfer while curl_easy_perform blocks, leaving flags that send_http reads afterwards.
 * api_request and passport_request go through send_and_read, which decrypts when a SecurityConfig
 * is given and redacts the secrets in error texts; get_json_plain calls send_http directly. To
 * send_http an HTTP error status is an answer, not a failure.
 */
#include "client/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/api_base.hpp"
#include "client/security.hpp"
#include "http_proxy.hpp"

namespace vorla {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using CurlList = std::unique_ptr<curl_slist, SlistFree>;

// OpenSSL frees its state from an atexit handler by default; a request still running on a worker
// thread when the program ends (a prefetch, say) would then use freed memory. Asked for before
// anything else initialises OpenSSL: this runs while the program's static objects are built.
const bool kOpenSslWithoutAtexit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// curl_global_init is not thread-safe; every request path comes through here first.
void ensure_curl_initialised() {
  // Threads that arrive during the first call wait in call_once until curl_global_init has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)kOpenSslWithoutAtexit;
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// What the curl callbacks see of one transfer. Callbacks never throw: they catch and flag.
struct Transfer {
  std::size_t cap = kBodyCap;
  CURL* handle = nullptr;
  HttpAnswer answer;
  bool seen_location = false;
  bool final_headers = false;  // the answer's own headers are in: failures now count as Read
  // Tells a deliberate stop for size from a real write error, since curl reports both the same
  // way.
  bool over_cap = false;
  bool callback_failed = false;
  bool read_error_bodies = true;
  bool stopped_after_headers = false;  // an error answer ended unread (read_error_bodies false)
};

// An announced length above the cap fails the transfer before the body is waited for. Checked at
// the end of the final headers, and again at the first body bytes for an answer whose headers
// were not taken as final (a redirect that is not followed).
bool announced_over_cap(Transfer* t) {
  // Curl reports -1 when the server announced no length; then the running count in on_body is what
  // enforces the cap. With a cap of 100, an announced 100 passes and 101 fails.
  curl_off_t announced = -1;
  if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced <= 0 || static_cast<std::uint64_t>(announced) <= t->cap) {
    return false;
  }
  t->over_cap = true;
  return true;
}

// Curl calls this once per header line, the status line and the closing blank line included.
// Returning n means carry on; 0 makes curl abort the transfer, so each deliberate stop sets a flag
// for send_http first.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or a 1xx): its headers replace the previous ones.
      t->answer.headers.clear();
      t->seen_location = false;
      // For "HTTP/1.1 204 No Content" the first space is at 8, so the three characters from 9 give
      // 204. Without a space the status is 0, which the test for final headers below rejects.
      const std::size_t sp = line.find(' ');
      t->answer.status =
          sp == std::string_view::npos
              ? 0
              : static_cast<std::uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
      return n;
    }
    // A blank line closes a header block. Only a status from 200 up that curl will not follow
    // elsewhere is final: 100 is interim, 302 with a Location leads to another block, 304 without
    // one is the answer itself.
    if (line.empty()) {
      const std::uint16_t s = t->answer.status;
      const bool redirect = s >= 300 && s < 400 && t->seen_location;
      if (s >= 200 && !redirect) {
        t->final_headers = true;
        if (!t->read_error_bodies && s > 299) {
          // The client's limits ask for no error bodies, so the transfer is cut here; the flag
          // lets send_http return the answer although curl reports an error.
          t->stopped_after_headers = true;
          return 0;
        }
        if (announced_over_cap(t)) return 0;
      }
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equals_ascii_nocase(name, "location")) t->seen_location = true;
    t->answer.headers.emplace_back(std::move(name), std::string(value));
    return n;
  } catch (...) {
    t->callback_failed = true;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    // Body bytes prove the headers are over, even where on_header did not mark them final, so a
    // later failure counts as Read.
    t->final_headers = true;
    if (t->answer.body.empty() && announced_over_cap(t)) return 0;
    // The stored body never exceeds the cap, so the subtraction cannot wrap. With a cap of 100 and
    // 90 bytes held, 10 more fit; 11 set over_cap and none of them is stored.
    if (n > t->cap - t->answer.body.size()) {
      t->over_cap = true;
      return 0;
    }
    t->answer.body.append(data, n);
    return n;
  } catch (...) {
    t->callback_failed = true;
    return 0;
  }
}

// A CR or LF inside a name or value would start a new header line, and a NUL would cut the C
// string handed to curl, so send_http refuses such a request.
bool valid_header_part(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

ClientError transport_failure(std::string_view description, std::string_view cause) {
  return ClientError::transport(http_error_message(description, cause));
}

// Sends and reads one answer, plain or encrypted; every error leaves with the secrets redacted.
ClientResult<RawResponse> send_and_read(const HttpClient& client, const HttpRequest& request,
                                        const std::optional<SecurityConfig>& config,
                                        const std::vector<std::string>& secrets) {
  Result<HttpAnswer, HttpFailure> answer = send_http(client, request);
  if (!answer) return fail(redact_error(std::move(answer).error().error, secrets));
  if (!config) return RawResponse{answer->status, std::move(answer->body)};
  ClientResult<RawResponse> plain = read_decrypted_response(*answer, config);
  if (!plain) return fail(redact_error(std::move(plain).error(), secrets));
  return plain;
}

}  // namespace

// The pointer leads into this answer's own list, so it lasts only while the answer lives and its
// headers stay unchanged. Of repeated headers the first is found; null means there is none.
const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ascii_nocase(key, name)) return &value;
  }
  return nullptr;
}

// A missing or blank proxy gives nullopt, which makes choose_proxy consult the environment on each
// request. An explicit one is parsed now, so a bad URL fails here and not at the first send.
ClientResult<HttpClient> build_http_client(std::optional<std::string_view> proxy,
                                           HttpLimits limits) {
  ensure_curl_initialised();
  if (proxy) {
    std::string_view trimmed = trim_white_space(*proxy);
    if (!trimmed.empty()) {
      Result<std::string, std::string> url = parse_proxy_url(trimmed);
      if (!url) return fail(transport_failure("builder error", url.error()));
      return HttpClient(std::move(*url), limits);
    }
  }
  return HttpClient(std::nullopt, limits);
}

HttpClient build_direct_http_client(HttpLimits limits) {
  ensure_curl_initialised();
  // An explicit empty proxy: CURLOPT_PROXY "" turns every proxy off, the environment's included.
  return HttpClient(std::string(), limits);
}

// In a failure, Stage::Send covers everything before the final headers, setup errors included;
// Stage::Read means the answer proper had begun.
Result<HttpAnswer, HttpFailure> send_http(const HttpClient& client, const HttpRequest& request) {
  ensure_curl_initialised();
  const auto send_failure = [](ClientError e) {
    return fail(HttpFailure{HttpFailure::Stage::Send, std::move(e)});
  };
  CurlHandle curl(curl_easy_init());
  if (!curl) return send_failure(transport_failure("builder error", "curl_easy_init failed"));

  CurlList headers;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_part(name) || !valid_header_part(value)) {
      return send_failure(transport_failure("builder error", "invalid HTTP header value"));
    }
    // Curl drops a header written as "Name:" with nothing after it; "Name;" is its form for
    // sending one with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the head of the grown list, or null with the old list untouched
    // and still owned by headers. On success release must come before reset, or reset would free
    // nodes that grown still uses.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return send_failure(transport_failure("builder error", "out of memory"));
    (void)headers.release();
    headers.reset(grown);
  }
  // curl would otherwise add "Expect: 100-continue" to larger bodies.
  curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
  if (grown != nullptr) {
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer t;
  t.cap = client.limits().body_cap;
  t.read_error_bodies = client.limits().read_error_bodies;
  t.handle = curl.get();
  // Starts empty so that, when curl writes no detail, http_error_message gets an empty cause and
  // adds no brackets.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  // Curl copies option strings such as this URL but keeps plain pointers to errbuf, the header
  // list and t, so those must live until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which would disturb other threads of the program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Set for the first URL and again for redirects, so a Location cannot lead to another scheme
  // such as file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, client.limits().max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.limits().total_timeout.count()));
  // One connection per request: nothing is kept for a later one.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Without this, a proxy's reply to CONNECT would reach on_header, and its 200 would be taken for
  // the final answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    // The size must be set before COPYPOSTFIELDS: curl then copies that many bytes, where it would
    // otherwise stop at the first NUL. The copy is needed because body ends with this block,
    // before the transfer runs.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (request.method_override) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method_override->c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // The proxy is always set explicitly: "" means direct, so curl's own reading of the environment
  // (which differs from ours, e.g. it honours no_proxy) never applies.
  const ProxyChoice proxy = choose_proxy(client.explicit_proxy(), request.url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  const CURLcode code = curl_easy_perform(h);
  // Both flags are looked at before the curl code, because a callback that stops a transfer makes
  // curl report a write error. An answer stopped after its headers is a success with an empty
  // body.
  if (t.stopped_after_headers) return std::move(t.answer);
  if (t.over_cap) {
    return fail(
        HttpFailure{HttpFailure::Stage::Read,
                    make_api_error(t.answer.status,
                                   "HTTP " + std::to_string(t.answer.status) + "：响应超过 8 MiB",
                                   false, false)});
  }
  if (code != CURLE_OK || t.callback_failed) {
    const std::string description =
        t.callback_failed ? std::string("error reading the answer") : curl_easy_strerror(code);
    if (t.final_headers) {
      return fail(
          HttpFailure{HttpFailure::Stage::Read,
                      ClientError::transport(mask_urls(http_error_message(description, errbuf)))});
    }
    return send_failure(transport_failure(description, errbuf));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.answer.status = static_cast<std::uint16_t>(status);
  return std::move(t.answer);
}

// Returns the authorization text trimmed, with its prefix kept. "Bearer " with nothing after it is
// trimmed to "Bearer" and fails the prefix test, which is case-sensitive.
ClientResult<std::string> normalize_bearer(const SessionAuth& auth) {
  std::string_view auth_data = trim_white_space(auth.auth_data);
  if (!auth_data.starts_with("Bearer ") || auth_data.size() == 7) {
    return fail(ClientError(ClientErrorKind::InvalidAuthData));
  }
  std::string_view token = trim_white_space(auth.token);
  // Refuses the session token in place of the authorization, either as it is or behind "Bearer ".
  // An empty token is not compared.
  if (!token.empty() && (auth_data == token || auth_data == "Bearer " + std::string(token))) {
    return fail(ClientError(ClientErrorKind::TokenAsAuthorization));
  }
  return std::string(auth_data);
}

bool is_post_method(std::string_view method) { return equals_ascii_nocase(method, "post"); }

// The full authorization text comes first because redact_secrets works in list order: replacing a
// shorter part first would break up the longer text and leave its remainder readable.
std::vector<std::string> session_secrets(const SessionAuth& auth) {
  std::string credential;
  if (auth.auth_data.starts_with("Bearer ")) {
    credential = std::string(trim_white_space(std::string_view(auth.auth_data).substr(7)));
  }
  return {auth.auth_data, auth.token, std::move(credential)};
}

ClientResult<RawResponse> api_request(const ApiRequest& request,
                                      const std::optional<SecurityConfig>& config) {
  ClientResult<std::string> authorization = normalize_bearer(request.auth);
  if (!authorization) return fail(std::move(authorization).error());
  const std::vector<std::string> secrets = session_secrets(request.auth);
  ClientResult<HttpClient> client = build_http_client(std::nullopt);
  if (!client) return fail(redact_error(std::move(client).error(), secrets));
  const bool post = is_post_method(request.method);
  // A GET with a config and a query_payload carries its query inside the encrypted request, so the
  // plain query must not be appended as well. Otherwise (no config, a POST, or no payload) a
  // non-empty query goes on the URL as text.
  const bool sealed_query = config && !post && request.query_payload;
  const bool has_query = request.query && !request.query->empty() && !sealed_query;
  std::optional<std::string_view> get_payload;
  if (sealed_query) get_payload = *request.query_payload;

  HttpRequest http;
  http.post = post;
  if (config) {
    // An absent POST body is encrypted as "{}", while the plain branch below sends an empty one.
    ClientResult<EncryptedRequest> enc =
        post ? encrypt_post_request(*config, request.base, request.path,
                                    request.body ? std::string_view(*request.body) : "{}")
             : encrypt_get_request(*config, request.base, request.path, get_payload);
    if (!enc) return fail(redact_error(std::move(enc).error(), secrets));
    http.url = enc->url;
    http.headers = {{"Accept", "*/*"},
                    {"Authorization", *authorization},
                    {"User-Agent", std::string(kUserAgent)},
                    {"Content-Type", enc->content_type},
                    {"x-salt", enc->salt}};
    if (enc->origin_content_type)
      http.headers.emplace_back("x-origin-content-type", *enc->origin_content_type);
    if (enc->encrypt_response) http.headers.emplace_back("x-encrypt-response", "1");
    http.body = enc->body;
  } else {
    http.url = api_url(request.base, request.path);
    http.headers = {{"Accept", "application/json"}, {"Authorization", *authorization}};
    if (post) http.headers.emplace_back("Content-Type", "application/json");
    http.headers.emplace_back("User-Agent", std::string(kUserAgent));
    if (post) http.body = request.body ? *request.body : std::string();
  }
  if (has_query) http.url += "?" + *request.query;
  return send_and_read(*client, http, config, secrets);
}

// This request is always a POST and carries no Authorization header; the secrets serve only to
// redact error texts.
ClientResult<RawResponse> passport_request(std::string_view path, std::string_view api_base,
                                           const std::vector<std::string>& secrets,
                                           const std::optional<SecurityConfig>& config,
                                           std::string_view body) {
  ClientResult<HttpClient> client = build_http_client(std::nullopt);
  if (!client) return fail(redact_error(std::move(client).error(), secrets));
  HttpRequest http;
  http.post = true;
  if (config) {
    ClientResult<EncryptedRequest> enc = encrypt_post_request(*config, api_base, path, body);
    if (!enc) return fail(redact_error(std::move(enc).error(), secrets));
    http.url = enc->url;
    http.headers = {{"Accept", "*/*"},
                    {"Content-Type", enc->content_type},
                    {"User-Agent", std::string(kUserAgent)},
                    {"x-salt", enc->salt},
                    {"x-origin-content-type", "application/json"}};
    if (enc->encrypt_response) http.headers.emplace_back("x-encrypt-response", "1");
    http.body = enc->body;
  } else {
    http.url = api_url(api_base, path);
    http.headers = {{"Accept", "application/json"},
                    {"Content-Type", "application/json"},
                    {"User-Agent", std::string(kUserAgent)}};
    http.body = std::string(body);
  }
  return send_and_read(*client, http, config, secrets);
}

ClientResult<RawResponse> get_json_plain(const HttpClient& client, std::string_view url,
                                         std::string_view authorization) {
  HttpRequest http;
  http.url = std::string(url);
  http.headers = {{"Accept", "application/json"},
                  {"Authorization", std::string(authorization)},
                  {"User-Agent", std::string(kUserAgent)}};
  Result<HttpAnswer, HttpFailure> answer = send_http(client, http);
  if (!answer) return fail(std::move(answer).error().error);
  return RawResponse{answer->status, std::move(answer->body)};
}

// Leaves out a cause that the description already contains. "builder error" with "out of memory"
// gives "builder error（out of memory）".
std::string http_error_message(std::string_view description, std::string_view cause) {
  std::string text(description);
  if (!cause.empty() && text.find(cause) == std::string::npos) {
    text += "（";
    text += cause;
    text += "）";
  }
  // An '@' or the word "password" in any letter case may point to credentials, such as those in a
  // proxy URL, so the whole text gives way to a fixed one.
  if (to_ascii_lower(text).find("password") != std::string::npos ||
      text.find('@') != std::string::npos) {
    return "HTTP 客户端错误";
  }
  return text;
}

// Replaces each http or https URL, up to the next white space, by "[url]". Punctuation touching
// the URL goes with it, so the closing bracket added by http_error_message vanishes when the cause
// ends in a URL.
std::string mask_urls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t a = text.find("http://", pos);
    const std::size_t b = text.find("https://", pos);
    // npos is the largest size_t, so min picks the only hit when one search fails and gives npos
    // only when both do.
    const std::size_t start = std::min(a, b);
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    out += "[url]";
    std::size_t i = start;
    while (i < text.size()) {
      std::size_t maximal = 0;
      // Testing decoded characters lets a multi-byte space end the URL too. An invalid sequence
      // gives n == 0, counts as part of the URL and is passed over by maximal bytes.
      const std::size_t n = utf8_sequence_length(text, i, &maximal);
      if (n > 0 && is_unicode_white_space(utf8_decode(text.substr(i, n)))) break;
      i += n > 0 ? n : maximal;
    }
    pos = i;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    // An empty secret would match at pos without moving it on, so the loop below would never end.
    if (secret.empty()) continue;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(secret, pos)) != std::string::npos;
         pos = hit + secret.size()) {
      next.append(out, pos, hit - pos);
      next += "[redacted]";
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Transport and Api errors have their message rewritten; other kinds come back as they were.
ClientError redact_error(ClientError error, const std::vector<std::string>& secrets) {
  if (error.kind() == ClientErrorKind::Transport) {
    return ClientError::transport(redact_secrets(error.transport_text(), secrets));
  }
  if (error.kind() == ClientErrorKind::Api) {
    ApiErrorInfo info = error.api_info();
    info.message = redact_secrets(info.message, secrets);
    return ClientError::api(std::move(info));
  }
  return error;
}

}  // namespace vorla
