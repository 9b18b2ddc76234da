/*
 * Brings the API base address into one strict form (http or https, a host part, then the fixed API
 * path) and derives other addresses from it. normalize_api_base completes typed or listed text and
 * leaves the verdict to validate_api_base. ApiBaseCandidates walks a list through the same path to
 * find usable alternatives to the current base. api_origin and api_url expect a base already in
 * that form and do not repair it.
 */
#include "client/api_base.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/white_space.hpp"


namespace vorla {
namespace {

ClientError invalid() { return ClientError(ClientErrorKind::InvalidApiBase); }

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Adds the suffix only when it is absent, so a finished base passes through unchanged. Slashes are
// stripped first; otherwise "host/" would get a double slash before the suffix.
ClientResult<std::string> normalize_api_base(std::string_view text) {
  std::string_view s = strip_trailing_slashes(trim_white_space(text));
  if (s.empty()) return fail(invalid());
  std::string candidate(s);
  if (!ends_with(candidate, kApiPathSuffix)) candidate += kApiPathSuffix;
  return validate_api_base(candidate);
}

ClientResult<std::string> validate_api_base(std::string_view text) {
  const std::string_view s = strip_trailing_slashes(trim_white_space(text));
  // "?" and "#" would turn an appended request path into query or fragment, and "@" would bring in
  // user info. Blanks at the ends are already trimmed, so these are inner ones.
  if (s.find_first_of("\t #?@") != std::string_view::npos) return fail(invalid());
  std::string_view rest;
  // The comparison is case-sensitive: a scheme in capitals is refused.
  if (s.substr(0, 8) == "https://") {
    rest = s.substr(8);
  } else if (s.substr(0, 7) == "http://") {
    rest = s.substr(7);
  } else {
    return fail(invalid());
  }
  const auto slash = rest.find('/');
  // No slash means there is no path; a slash at position 0 means the host is empty.
  if (slash == std::string_view::npos || slash == 0) return fail(invalid());
  // Compares everything after the first slash, so "host/x/api/v1" is refused as well.
  if (rest.substr(slash + 1) != "api/v1") return fail(invalid());
  return std::string(s);
}

ClientResult<std::string> api_origin(std::string_view base) {
  std::string_view scheme;
  std::string_view rest;
  if (base.substr(0, 8) == "https://") {
    scheme = "https";
    rest = base.substr(8);
  } else if (base.substr(0, 7) == "http://") {
    scheme = "http";
    rest = base.substr(7);
  } else {
    return fail(invalid());
  }
  // Nothing is trimmed here: a base with a trailing slash fails.
  if (!ends_with(rest, kApiPathSuffix)) return fail(invalid());
  const std::string_view authority = rest.substr(0, rest.size() - kApiPathSuffix.size());
  if (authority.empty() || authority.find('/') != std::string_view::npos) return fail(invalid());
  std::string out(scheme);
  out += "://";
  out += authority;
  return out;
}

ApiBaseCandidates::ApiBaseCandidates(std::vector<std::string> list, std::string current)
    : list_(std::move(list)), current_(std::move(current)) {}

// Each call resumes after the last entry looked at. The position moves before the tests, so a
// skipped entry is not tried again, and out changes only when the answer is true.
bool ApiBaseCandidates::next(std::string& out) {
  while (pos_ < list_.size()) {
    const std::string& entry = list_[pos_++];
    if (strip_trailing_slashes(entry) == current_) continue;
    auto normalised = normalize_api_base(entry);
    if (!normalised) continue;
    out = std::move(normalised).value();
    return true;
  }
  return false;
}

ApiBaseCandidates api_base_candidates(std::vector<std::string> list, std::string current) {
  return ApiBaseCandidates(std::move(list), std::move(current));
}

std::string api_url(std::string_view base, std::string_view path) {
  // The base ends without a slash, so a relative path would fuse with its last segment. That is a
  // programming mistake, not an input error, hence the abort.
  if (path.empty() || path.front() != '/') {
    std::fputs("api path must be absolute\n", stderr);
    std::abort();
  }
  std::string out(base);
  out += path;
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE4 is negative and the shift below would index before
    // the table. As unsigned it gives 'E' and '4', written "%E4".
    const auto b = static_cast<unsigned char>(c);
    // The unreserved characters of URIs stay; the rest is encoded byte by byte, so a space becomes
    // "%20".
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace vorla
