// The update check: fetches the update manifest "client-update.json" from the service's web site,
// compares its version with the one the page reports, and answers a fixed reply. It never fails
// towards the page: every problem yields the default answer (no update, the built-in download
// page). Stateless functions; any thread (the command runs as a task).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::desktop {

struct DottedVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const DottedVersion&, const DottedVersion&) = default;
};

struct UpdateCheckResult {
  bool ok = true;
  std::string message;
  std::string current;
  std::string latest;
  bool newer = false;
  std::string download_url;
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// "https://<web site>/client-update.json" and "https://<web site>/download/".
[[nodiscard]] std::string update_manifest_url();
[[nodiscard]] std::string download_page_url();

// The first a.b.c (runs of decimal digits) in the text; numbers saturate at the u64 maximum.
[[nodiscard]] std::optional<DottedVersion> parse_dotted_version(std::string_view text);

// No update: ok, empty message, the given current text, empty latest, not newer, the download page.
[[nodiscard]] UpdateCheckResult default_update_result(std::string current,
                                                      std::string_view download_page);

// The key's value of an object when it is a text that, trimmed, begins with "https://" or
// "http://"; the trimmed text.
[[nodiscard]] std::optional<std::string> update_download_url(const nlohmann::json& object,
                                                             std::string_view key);

// The reply for a manifest body (already fetched with a 2xx status) and the page's version.
[[nodiscard]] UpdateCheckResult evaluate_update_manifest(std::string_view body,
                                                         std::string_view current,
                                                         std::string_view download_page);

// The whole check against a given manifest address (tests point it at a local server).
[[nodiscard]] UpdateCheckResult check_app_update_at(const std::string& manifest_url,
                                                    std::string_view current,
                                                    std::string_view download_page);

// The reply object, keys in their fixed order.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateCheckResult& result);

}  // namespace vorla::desktop
