/*
 * Settles which proxy a request uses and checks that a proxy text is a URL of a supported scheme.
 * choose_proxy takes the client's explicit proxy unchanged, or else tries the variable for the
 * request's scheme and then all_proxy, passing each through parse_proxy_url. Without an explicit
 * proxy the environment is read anew on every call, so a changed variable affects the next
 * request.
 */
#include "http_proxy.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"


namespace vorla {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* s) const { curl_free(s); }
};

// The lower-case variable when usable, else the upper-case one; usable = set, valid UTF-8 and not
// blank once trimmed.
std::optional<std::string> proxy_variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && is_valid_utf8(v) && !trim_white_space(v).empty()) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> parse_proxy_url(std::string_view text) {
  std::string url(text);
  // Without "://" a parser could read the host in "host:8080" as a scheme, so http is filled in
  // first.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return fail(std::string("invalid proxy URL: out of memory"));
  // The flag lets curl's parser accept schemes it does not support, so that kSchemes below
  // decides.
  const CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail("invalid proxy URL: " + std::string(curl_url_strerror(rc)));
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return fail(std::string("invalid proxy URL: no scheme"));
  }
  std::unique_ptr<char, CurlStringFree> scheme(raw);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  for (std::string_view s : kSchemes) {
    if (s == scheme.get()) return url;
  }
  return fail(std::string("invalid proxy URL: unsupported proxy scheme"));
}

ProxyChoice choose_proxy(const std::optional<std::string>& explicit_proxy,
                         std::string_view request_url) {
  // An explicit proxy takes every request, loopback included.
  if (explicit_proxy) return {*explicit_proxy, ""};
  std::optional<std::string> scheme_rule;
  if (has_prefix_ascii_nocase(request_url, "https://")) {
    scheme_rule = proxy_variable("https_proxy", "HTTPS_PROXY");
  } else if (has_prefix_ascii_nocase(request_url, "http://")) {
    scheme_rule = proxy_variable("http_proxy", "HTTP_PROXY");
  }
  // A rule that does not parse is passed over without an error: a bad https_proxy still lets
  // all_proxy apply, and if neither is usable the request goes direct.
  for (const std::optional<std::string>& rule :
       {scheme_rule, proxy_variable("all_proxy", "ALL_PROXY")}) {
    if (!rule) continue;
    Result<std::string, std::string> url = parse_proxy_url(*rule);
    if (url) return {std::move(*url), "localhost,127.0.0.1,::1"};
  }
  return {"", ""};
}

}  // namespace vorla
