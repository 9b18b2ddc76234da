// The connection log, "connection-log.json" in the data folder: the user-visible history of
// connecting and disconnecting, a compact JSON array of at most 200 entries, oldest first.
//
// Thread-safe: appends and clears run under one process-wide lock and replace the file whole
// (temporary file and rename), so no entry is lost between overlapping appends and a reader never
// sees a truncated log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kConnectionLogFileName = "connection-log.json";
inline constexpr std::size_t kConnectionLogLimit = 200;

struct ConnEvent {
  std::uint64_t at_ms = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::string level;        // "info", "ok" or "error"
  std::string message;      // trimmed, never empty

  friend bool operator==(const ConnEvent&, const ConnEvent&) = default;
};

// "ok", "info" and "error" (exactly, lower case) as given; "info" for anything else.
[[nodiscard]] std::string_view connection_log_level(std::string_view level);

// Adds one entry {now, level, trimmed message}, keeping the newest 200. Skips a blank message;
// never creates the data folder; a failure to write is ignored (the entry is lost).
void append_connection_log(const std::filesystem::path& data_dir, std::string_view level,
                           std::string_view message);

// The log, oldest first; any problem with the file gives an empty list.
[[nodiscard]] std::vector<ConnEvent> load_connection_log_file(
    const std::filesystem::path& data_dir);

// Command bodies. load_connection_log: the log newest first as [{"atMs","level","message"}].
[[nodiscard]] nlohmann::ordered_json load_connection_log(const std::filesystem::path& data_dir);
// Creates the data folder and leaves "[]" in the file; null, or the I/O error's text.
[[nodiscard]] Result<nlohmann::ordered_json, std::string> clear_connection_log(
    const std::filesystem::path& data_dir);
// Appends the trimmed message at level "info" unless it is blank; always null.
[[nodiscard]] nlohmann::ordered_json note_connection(const std::filesystem::path& data_dir,
                                                     std::string_view message);

}  // namespace vorla::desktop
