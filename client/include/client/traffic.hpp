// Pure reading of the traffic log: records of one answer, paging, local day buckets, the seven
// rows, the diagnostic line and the reply. No I/O and no state; any thread.
//
// Requests of load_traffic_log (arguments offsetSecs, nowUnix):
//   page 1: GET "/user/stat/getTrafficLog", no query. The answer rule (not JSON, non-2xx, "status"
//           other than "success") is that of parse_api_response; then read_traffic_log.
//   more pages only when needs_more_pages(first): pages 2..kLastTrafficPage with the query
//           traffic_page_query(page) while collected < total; merge_traffic_page decides the end.
//   then traffic_rows(..), traffic_dump_line(..) on stderr when traffic_dump_enabled(getenv(..)).
//
// Times are untrusted: every sum and product uses checked 64-bit arithmetic. A record whose local
// time (record_at + offsetSecs) leaves the signed 64-bit range has no day (it still counts in
// rawCount/earliest/latest); when nowUnix + offsetSecs leaves the range there are no rows; a day
// whose start (day * 86400 - offsetSecs) does not fit gives no row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/errors.hpp"

namespace vorla::traffic {

inline constexpr int kLastTrafficPage = 6;
inline constexpr int kRowDays = 7;

struct TrafficRecord {
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  std::int64_t record_at = 0;  // Unix seconds; dated when at least 1
  friend bool operator==(const TrafficRecord&, const TrafficRecord&) = default;
};

struct TrafficLog {
  std::vector<TrafficRecord> records;
  std::size_t raw = 0;
  std::size_t dated = 0;
  std::size_t undated = 0;
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> latest;
  std::optional<std::int64_t> total;
  bool paged = false;
};

// A non-negative integer, or a trimmed decimal text with one optional "+", as an unsigned count.
[[nodiscard]] std::optional<std::uint64_t> read_byte_count(const nlohmann::json& value);
// The records and figures of one accepted answer; "响应没有流量记录" without a record list.
[[nodiscard]] ClientResult<TrafficLog> read_traffic_log(std::uint16_t status, const nlohmann::json& answer);
// raw, dated, undated, earliest and latest over log.records.
void recount(TrafficLog& log);

// Whether page 1 calls for further pages (paged, with a total above its record count).
[[nodiscard]] bool needs_more_pages(const TrafficLog& first);
[[nodiscard]] std::string traffic_page_query(int page);
// Appends the page and answers true, or answers false (nothing appended) when the page is empty or
// every record of it equals one already collected: the paging ends there.
[[nodiscard]] bool merge_traffic_page(std::vector<TrafficRecord>& collected,
                                      const std::vector<TrafficRecord>& page);

// floor((time + offset) / 86400), or none when the sum leaves the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> local_day(std::int64_t time, std::int64_t offset_secs);
// Rows {"recordAt","uploadBytes","downloadBytes"} for today .. today - 6, newest first.
[[nodiscard]] nlohmann::ordered_json traffic_rows(const std::vector<TrafficRecord>& records,
                                                  std::int64_t offset_secs, std::int64_t now_unix);

[[nodiscard]] bool traffic_dump_enabled(const char* value);
[[nodiscard]] std::string traffic_dump_line(const TrafficLog& log, std::size_t rows);

// {"rows","rawCount","earliest","latest","paged","total"}; traffic_failure_payload() on failure.
[[nodiscard]] nlohmann::ordered_json traffic_payload(const TrafficLog& log, nlohmann::ordered_json rows);
[[nodiscard]] nlohmann::ordered_json traffic_failure_payload();

}  // namespace vorla::traffic
