// The API catalogue ("apis.json") and the base race behind select_api_base: fetch the catalogue
// from every catalogue address at once and keep the first good copy, probe its origins at once and
// take the first that answers, else its fallback origin, else race the built-in origins. A winner
// becomes the API base ("api-base.json", and the held session with "session.json").
//
// The catalogue is unsigned and its winner receives passwords and tokens, so only "https://"
// origins (and loopback ones, for local use) can win; bodies are capped like every service body,
// at most kMaxCatalogEntries entries are raced, and the diagnostic lines escape control
// characters.
//
// The address tables are parameters: commands pass api_addresses() (the build settings unless the
// test harness replaced them). Fetches and probes run on detached threads, each bounded by its own
// time-out; nothing waits for the losers. Functions are thread-safe; the session lock is taken only
// to replace the held session's base and write "session.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

inline constexpr std::string_view DEFAULT_PROBE_PATH = "/api/v1/guest/comm/config";
inline constexpr std::size_t kMaxCatalogEntries = 64;
inline constexpr std::chrono::milliseconds kCatalogTimeout{4000};

// Where the race looks: the catalogue addresses and the service's own origins, in table order.
struct ApiAddresses {
  std::vector<std::string> catalog_urls;
  std::vector<std::string> builtin_origins;
};

// The build settings (CATALOG_URLS, BUILTIN_ORIGINS).
[[nodiscard]] ApiAddresses builtin_api_addresses();
// The tables the commands use: the build settings unless replaced.
[[nodiscard]] ApiAddresses api_addresses();
// Test harness only (vorlane-invoke), before any command runs: replaces the tables.
void replace_api_addresses(ApiAddresses addresses);

struct ApiEntry {
  std::optional<std::string> id;
  std::string origin;
  std::optional<std::string> probe_url;
};

// The catalogue's "probe" record as given; catalog_probe_settings turns it into settings.
struct ProbeShape {
  std::optional<std::string> path;
  std::optional<std::vector<std::uint16_t>> ok_http;
  std::optional<std::string> ok_json_status;
  std::optional<std::uint64_t> timeout_ms;
};

struct Catalog {
  std::vector<ApiEntry> apis;  // at most kMaxCatalogEntries, in catalogue order
  std::optional<ProbeShape> probe;
  std::optional<std::string> fallback;
};

// The catalogue document, strictly: exact keys, unknown keys ignored, a known key twice, a wrong
// type or an entry without "origin" refuses the whole document; null counts as absent for an
// optional field. None when refused.
[[nodiscard]] std::optional<Catalog> parse_catalog(std::string_view body);

// A catalogue worth racing: at least one entry, or a fallback that begins with "http://" or
// "https://" once trimmed.
[[nodiscard]] bool catalog_has_lines(const Catalog& catalog);

struct ProbeSettings {
  std::string path = std::string(DEFAULT_PROBE_PATH);
  std::vector<std::uint16_t> accepted = {200};
  std::string expected_status = "success";
  std::chrono::milliseconds timeout{4000};
};

// The settings of a catalogue race (its defaults differ from the built-in race: 5000 ms).
[[nodiscard]] ProbeSettings catalog_probe_settings(const Catalog& catalog);
// The catalogue's fallback origin, else the second built-in origin.
[[nodiscard]] std::string catalog_fallback_origin(const Catalog& catalog,
                                                  const std::vector<std::string>& builtin_origins);

// Trimmed, trailing "/" removed, "http://" or "https://" required.
[[nodiscard]] std::optional<std::string> normalize_origin(std::string_view text);
// "https://..." or an "http://" origin on a loopback host (localhost, 127.x.x.x, [::1]).
[[nodiscard]] bool origin_may_win(std::string_view origin);

struct ProbeTarget {
  std::string id;
  std::string origin;
  std::string probe_address;
};

[[nodiscard]] std::optional<ProbeTarget> probe_targets(const ApiEntry& entry,
                                                       std::string_view probe_path);
[[nodiscard]] std::vector<ApiEntry> builtin_api_entries(const std::vector<std::string>& origins);

struct RaceWinner {
  std::string id;
  std::string origin;
  std::string base;
};

// Receives each diagnostic line (without its line feed), already escaped.
using RaceLog = std::function<void(const std::string&)>;

// One probe: the status is accepted and the body is a JSON object whose "status" is the expected
// text. Blocking.
[[nodiscard]] bool probe_origin(std::string_view probe_address, const ProbeSettings& settings);
// Probes every usable entry at once; the first success to arrive wins. Blocking.
[[nodiscard]] std::optional<RaceWinner> race_probes(const std::vector<ApiEntry>& entries,
                                                    const ProbeSettings& settings,
                                                    const RaceLog& log);

// The race's answer before anything is saved: a winner with the stage's message, or the failure
// sentence.
struct RaceResult {
  std::optional<RaceWinner> winner;
  std::string message;
};
[[nodiscard]] RaceResult run_api_race(const ApiAddresses& addresses, const RaceLog& log);

// The whole command: race, check, save; the ApiBaseRaceReply {"ok", "message", "apiBase",
// "winnerId", "origin"}. Blocking; never fails.
[[nodiscard]] nlohmann::ordered_json select_api_base(AppState& state, const ApiAddresses& addresses,
                                                     const RaceLog& log);

// A diagnostic text with control characters (and "\") written as escapes.
[[nodiscard]] std::string escape_log_text(std::string_view text);

}  // namespace vorla::desktop
