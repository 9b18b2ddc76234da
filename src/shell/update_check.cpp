#include "desktop/update_check.hpp"

#include <curl/curl.h>

#include <limits>
#include <memory>
#include <mutex>

#include "client/settings.hpp"
#include "client/text.hpp"
#include "desktop/commands.hpp"

namespace vorla::desktop {
namespace {

constexpr long kUpdateTimeoutSecs = 20;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `pos` into `out` (saturating); returns the position after it.
std::size_t read_number(std::string_view text, std::size_t pos, std::uint64_t& out) {
  out = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    if (out > (kU64Max - digit) / 10) {
      out = kU64Max;
    } else {
      out = out * 10 + digit;
    }
    ++pos;
  }
  return pos;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string bytes;
};

extern "C" size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  try {
    body->bytes.append(data, n);
  } catch (...) {
    return 0;  // nothing may escape into curl
  }
  return n;
}

// The manifest body for a 2xx answer; nothing on any failure.
std::optional<std::string> fetch_manifest(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  if (!headers) return std::nullopt;
  Body body;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Vorlanix/0.1.0");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kUpdateTimeoutSecs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  return std::move(body.bytes);
}

}  // namespace

std::string update_manifest_url() {
  return "https://" + std::string(settings::WEB_SITE_HOST) + "/client-update.json";
}

std::string download_page_url() {
  return "https://" + std::string(settings::WEB_SITE_HOST) + "/download/";
}

std::optional<DottedVersion> parse_dotted_version(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  for (std::size_t start = 0; start + 5 <= text.size(); ++start) {
    if (!is_digit(text[start])) continue;
    DottedVersion v;
    std::size_t pos = read_number(text, start, v.major);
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

std::optional<std::string> update_download_url(const nlohmann::json& object,
                                               std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string url(trim_white_space(it->get_ref<const std::string&>()));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
  return url;
}

UpdateCheckResult evaluate_update_manifest(std::string_view body, std::string_view current,
                                           std::string_view download_page) {
  const std::string trimmed(trim_white_space(current));
  UpdateCheckResult fallback = default_update_result(trimmed, download_page);
  auto current_version = parse_dotted_version(trimmed);
  if (!current_version) return fallback;

  // nlohmann's parser refuses anything but white space after the value, but it would skip a leading
  // byte-order mark, which is not white space.
  if (body.starts_with("\xEF\xBB\xBF")) return fallback;
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return fallback;

  // "latest" counts only when "version" is absent; a non-text "version" is not replaced.
  auto version_it = manifest.find("version");
  if (version_it == manifest.end()) version_it = manifest.find("latest");
  if (version_it == manifest.end() || !version_it->is_string()) return fallback;
  auto latest = parse_dotted_version(version_it->get_ref<const std::string&>());
  if (!latest) return fallback;

  UpdateCheckResult r = fallback;
  r.latest = "v" + std::to_string(latest->major) + "." + std::to_string(latest->minor) + "." +
             std::to_string(latest->patch);
  r.newer = *latest > *current_version;
  std::optional<std::string> url;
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
    return default_update_result(std::string(trim_white_space(current)), download_page);
  }
  return evaluate_update_manifest(*body, current, download_page);
}

nlohmann::ordered_json to_json(const UpdateCheckResult& result) {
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
