/*
 * Checks whether a newer release is published: it downloads a JSON manifest, takes a version from
 * it and compares that with the caller's current version. Fetching is kept apart from
 * evaluate_update_manifest, which works on text alone and needs no network. A failed download,
 * malformed JSON or an unreadable version raises no error; the reply is then the default result,
 * with the trimmed current version and the download page.
 */
#include "desktop/shell/update_check.hpp"

#include <chrono>
#include <limits>

#include "base/json_reader.hpp"
#include "base/white_space.hpp"
#include "client/http.hpp"
#include "client/settings.hpp"
#include "desktop/shell/commands.hpp"

namespace vorla::desktop {
namespace {

constexpr std::chrono::seconds kUpdateTimeout{20};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `pos` into `out` (saturating); returns the position after it.
std::size_t read_number(std::string_view text, std::size_t pos, std::uint64_t& out) {
  out = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, so the product cannot wrap. With out at 1844674407370955161, a
    // next digit of 5 gives exactly the maximum, while 6 saturates. Once saturated, further digits
    // leave the value there but are still consumed.
    if (out > (kU64Max - digit) / 10) {
      out = kU64Max;
    } else {
      out = out * 10 + digit;
    }
    ++pos;
  }
  return pos;
}

// The client of the update check: the HTTP module's defaults (proxy from the environment's rules,
// the body cap, cleaned error texts) with the check's own time limit and redirect allowance.
HttpLimits update_limits() {
  HttpLimits limits;
  limits.total_timeout = kUpdateTimeout;
  limits.max_redirects = 10;
  return limits;
}

// The manifest body for a 2xx answer; nothing on any failure (all of them answer the default).
std::optional<std::string> fetch_manifest(const std::string& url) {
  ClientResult<HttpClient> client = build_http_client(std::nullopt, update_limits());
  if (!client) return std::nullopt;
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  Result<HttpAnswer, HttpFailure> answer = send_http(*client, request);
  // The status is read only after the answer is known to exist; a redirect status that reaches
  // this point counts as failure too.
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  return std::move(answer->body);
}

}  // namespace

std::string update_manifest_url() {
  return "https://" + std::string(settings::WEB_SITE_HOST) + "/client-update.json";
}

std::string download_page_url() {
  return "https://" + std::string(settings::WEB_SITE_HOST) + "/download/";
}

// Finds the first digits.digits.digits run anywhere in the text, so "v1.2.3-beta" gives 1.2.3 and
// "1.2" gives nothing.
std::optional<DottedVersion> parse_dotted_version(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  // Five characters is the shortest match, as in "1.2.3", so later starts cannot succeed.
  for (std::size_t start = 0; start + 5 <= text.size(); ++start) {
    if (!is_digit(text[start])) continue;
    DottedVersion v;
    std::size_t pos = read_number(text, start, v.major);
    // The bounds test comes first because text[pos + 1] is read next. On a mismatch the scan
    // resumes one character further on, with a fresh v.
    if (pos + 1 >= text.size() || text[pos] != '.' || !is_digit(text[pos + 1])) continue;
    pos = read_number(text, pos + 1, v.minor);
    if (pos + 1 >= text.size() || text[pos] != '.' || !is_digit(text[pos + 1])) continue;
    read_number(text, pos + 1, v.patch);
    return v;
  }
  return std::nullopt;
}

UpdateCheckResult default_update_result(std::string current, std::string_view download_page) {
  UpdateCheckResult r;
  r.current = std::move(current);
  r.download_url = std::string(download_page);
  return r;
}

std::optional<std::string> update_download_url(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // Trimmed before the prefix test, so surrounding white space does not disqualify a link; the
  // scheme match is case-sensitive.
  std::string url(trim_white_space(it->get_ref<const std::string&>()));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
  return url;
}

UpdateCheckResult evaluate_update_manifest(std::string_view body, std::string_view current,
                                           std::string_view download_page) {
  const std::string trimmed(trim_white_space(current));
  UpdateCheckResult fallback = default_update_result(trimmed, download_page);
  auto current_version = parse_dotted_version(trimmed);
  // Without a readable current version there is nothing to compare, so the manifest is not even
  // parsed.
  if (!current_version) return fallback;

  // Only white space may surround the value (a byte-order mark is not white space); a key given
  // twice keeps its last value.
  const std::optional<nlohmann::json> parsed =
      parse_json(body, JsonRules{.duplicate_key = DuplicateKey::LastWins});
  if (!parsed || !parsed->is_object()) return fallback;
  const nlohmann::json& manifest = *parsed;

  // "latest" counts only when "version" is absent; a non-text "version" is not replaced.
  auto version_it = manifest.find("version");
  if (version_it == manifest.end()) version_it = manifest.find("latest");
  if (version_it == manifest.end() || !version_it->is_string()) return fallback;
  auto latest = parse_dotted_version(version_it->get_ref<const std::string&>());
  if (!latest) return fallback;

  UpdateCheckResult r = fallback;
  // Rebuilt from the parsed numbers, so "release 2.0.1-rc" is reported as "v2.0.1".
  r.latest = "v" + std::to_string(latest->major) + "." + std::to_string(latest->minor) + "." +
             std::to_string(latest->patch);
  // Compares the numbers only; a suffix such as "-beta" has no effect.
  r.newer = *latest > *current_version;
  std::optional<std::string> url;
  // Link preference: downloads.macos, then the top-level download_url, then the download page
  // already in r. An entry that is not an http or https string is passed over like a missing one.
  if (auto downloads = manifest.find("downloads"); downloads != manifest.end()) {
    url = update_download_url(*downloads, "macos");
  }
  if (!url) url = update_download_url(manifest, "download_url");
  if (url) r.download_url = std::move(*url);
  return r;
}

UpdateCheckResult check_app_update_at(const std::string& manifest_url, std::string_view current,
                                      std::string_view download_page) {
  auto body = fetch_manifest(manifest_url);
  if (!body) {
    // Trimmed here as well, so the reported current version looks the same whether or not the
    // download worked.
    return default_update_result(std::string(trim_white_space(current)), download_page);
  }
  return evaluate_update_manifest(*body, current, download_page);
}

nlohmann::ordered_json to_json(const UpdateCheckResult& result) {
  // The ordered type keeps the keys in the order they are inserted.
  nlohmann::ordered_json j;
  j["ok"] = result.ok;
  j["message"] = result.message;
  j["current"] = result.current;
  j["latest"] = result.latest;
  j["newer"] = result.newer;
  j["downloadUrl"] = result.download_url;
  return j;
}

CommandReply cmd_check_app_update(CommandContext&, const CheckAppUpdateArgs& args) {
  return to_json(check_app_update_at(update_manifest_url(), args.current, download_page_url()));
}

}  // namespace vorla::desktop
