/*
 * Reads upload and download counts from a server answer, sums them by local calendar day and
 * returns recent days as JSON rows. The log read from the first page tells whether more pages are
 * needed, and the merge step gathers their records and signals when to stop. The totals in a log
 * are derived from its records, so recount has to run again after the records change. Counts stay
 * optional along the way, so an unknown count reaches a row as null and not as zero.
 */
#include "client/traffic.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "base/white_space.hpp"
#include "client/shop.hpp"

namespace vorla::traffic {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates towards zero, so a negative quotient with a remainder needs one less: -1 /
  // 86400 gives 0, corrected to -1, the day before the epoch.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// An absent value leaves the sum alone and the first present one starts it, so a day with no known
// count stays empty. A sum that overflows sticks at the largest 64-bit value instead of wrapping
// round to a small one.
void add_count(std::optional<std::uint64_t>& sum, const std::optional<std::uint64_t>& value) {
  if (!value) return;
  if (!sum) {
    sum = value;
    return;
  }
  std::uint64_t out = 0;
  sum = __builtin_add_overflow(*sum, *value, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

ordered_json count_or_null(const std::optional<std::uint64_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

using RecordKey = std::tuple<bool, std::uint64_t, bool, std::uint64_t, std::int64_t>;
RecordKey key_of(const TrafficRecord& r) {
  // The has_value flags keep an unknown count distinct from a real 0, which value_or alone would
  // merge.
  return {r.upload.has_value(), r.upload.value_or(0), r.download.has_value(), r.download.value_or(0),
          r.record_at};
}

}  // namespace

// Takes a non-negative integer, or a text of digits with white space around it and at most one
// leading plus: " +42 " gives 42. Floats, negative numbers and counts beyond 64 bits give nullopt.
std::optional<std::uint64_t> read_byte_count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view t = trim_white_space(value.get_ref<const std::string&>());
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked for overflow: 18446744073709551616 passes the last multiplication and
    // fails when its final 6 is added.
    if (__builtin_mul_overflow(out, std::uint64_t{10}, &out) ||
        __builtin_add_overflow(out, static_cast<std::uint64_t>(c - '0'), &out)) {
      return std::nullopt;
    }
  }
  return out;
}

// A record is dated when its time is at least 1. Times 0, 50 and 20 give raw 3, dated 2, undated
// 1, earliest 20 and latest 50.
void recount(TrafficLog& log) {
  log.raw = log.records.size();
  log.dated = 0;
  log.earliest.reset();
  log.latest.reset();
  for (const TrafficRecord& r : log.records) {
    if (r.record_at < 1) continue;
    ++log.dated;
    log.earliest = log.earliest ? std::min(*log.earliest, r.record_at) : r.record_at;
    log.latest = log.latest ? std::max(*log.latest, r.record_at) : r.record_at;
  }
  log.undated = log.raw - log.dated;
}

ClientResult<TrafficLog> read_traffic_log(std::uint16_t status, const json& answer) {
  const json* top_data = json_member(answer, "data");
  // The list may be the answer itself, its "data", or a "data" array inside that object, as in a
  // paged answer.
  const json& source = top_data != nullptr ? *top_data : answer;
  const json* list = nullptr;
  if (source.is_array()) {
    list = &source;
  } else if (source.is_object() && !source.empty()) {
    if (const json* inner = json_member(source, "data"); inner != nullptr && inner->is_array()) list = inner;
  }
  if (list == nullptr) return fail(make_api_error(status, "响应没有流量记录", false, false));

  TrafficLog log;
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    TrafficRecord r;
    if (const json* u = json_member(item, "u")) r.upload = read_byte_count(*u);
    if (const json* d = json_member(item, "d")) r.download = read_byte_count(*d);
    // An unreadable time becomes 0: the record still counts as raw but falls into no day.
    r.record_at = value_as_i64(json_member(item, "record_at")).value_or(0);
    if (r.record_at > kMillisThreshold) r.record_at /= 1000;
    log.records.push_back(r);
  }
  log.total = value_as_i64(json_member(answer, "total"));
  if (!log.total && top_data != nullptr && top_data->is_object()) {
    log.total = value_as_i64(json_member(*top_data, "total"));
  }
  log.paged = log.total.has_value() || json_member(answer, "current_page") != nullptr ||
              json_member(answer, "per_page") != nullptr ||
              (top_data != nullptr && json_member(*top_data, "current_page") != nullptr);
  recount(log);
  return log;
}

bool needs_more_pages(const TrafficLog& first) {
  // Without a total there is nothing to compare with, so no further page is asked for, even if the
  // answer looks paged.
  return first.paged && first.total && static_cast<std::int64_t>(first.records.size()) < *first.total;
}

std::string traffic_page_query(int page) {
  return "current=" + std::to_string(page) + "&page_size=50";
}

bool merge_traffic_page(std::vector<TrafficRecord>& collected, const std::vector<TrafficRecord>& page) {
  if (page.empty()) return false;
  std::set<RecordKey> seen;
  for (const TrafficRecord& r : collected) seen.insert(key_of(r));
  const bool all_repeats =
      std::all_of(page.begin(), page.end(), [&](const TrafficRecord& r) { return seen.count(key_of(r)) > 0; });
  // False tells the caller that the page brought nothing new, as when the same page is answered
  // twice. One unseen record is enough for the whole page to be appended.
  if (all_repeats) return false;
  collected.insert(collected.end(), page.begin(), page.end());
  return true;
}

std::optional<std::int64_t> local_day(std::int64_t time, std::int64_t offset_secs) {
  std::int64_t local = 0;
  // The offset is added before dividing, so days change at local midnight: 1700000000 is day 19675
  // at offset 0, but day 19676 at offset 28800.
  if (__builtin_add_overflow(time, offset_secs, &local)) return std::nullopt;
  return floor_div(local, kDay);
}

ordered_json traffic_rows(const std::vector<TrafficRecord>& records, std::int64_t offset_secs,
                          std::int64_t now_unix) {
  struct Bucket {
    std::optional<std::uint64_t> upload;
    std::optional<std::uint64_t> download;
  };
  std::map<std::int64_t, Bucket> buckets;
  for (const TrafficRecord& r : records) {
    if (r.record_at < 1) continue;
    const auto day = local_day(r.record_at, offset_secs);
    if (!day) continue;
    Bucket& b = buckets[*day];
    add_count(b.upload, r.upload);
    add_count(b.download, r.download);
  }
  ordered_json rows = ordered_json::array();
  const auto today = local_day(now_unix, offset_secs);
  if (!today) return rows;
  for (int back = 0; back < kRowDays; ++back) {
    // |today| <= 2^63 / 86400, so stepping back six days cannot overflow.
    const std::int64_t day = *today - back;
    const auto it = buckets.find(day);
    // Rows run from today backwards, and a day without a known count gets none, so there may be
    // fewer than kRowDays.
    if (it == buckets.end() || (!it->second.upload && !it->second.download)) continue;
    std::int64_t start = 0;
    // Turns the local day back into the UTC second of its midnight: day 19676 at offset 28800
    // starts at 1700006400 - 28800 = 1699977600.
    if (__builtin_mul_overflow(day, kDay, &start) || __builtin_sub_overflow(start, offset_secs, &start)) {
      continue;
    }
    ordered_json row;
    row["recordAt"] = start;
    row["uploadBytes"] = count_or_null(it->second.upload);
    row["downloadBytes"] = count_or_null(it->second.download);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool traffic_dump_enabled(const char* value) { return env_switch_on(value); }

std::string traffic_dump_line(const TrafficLog& log, std::size_t rows) {
  return "traffic raw=" + std::to_string(log.raw) + " dated=" + std::to_string(log.dated) +
         " undated=" + std::to_string(log.undated) + " earliest=" + std::to_string(log.earliest.value_or(0)) +
         " latest=" + std::to_string(log.latest.value_or(0)) + " paged=" + (log.paged ? "true" : "false") +
         " total=" + std::to_string(log.total.value_or(-1)) + " ui=" + std::to_string(rows);
}

ordered_json traffic_payload(const TrafficLog& log, ordered_json rows) {
  ordered_json out;
  out["rows"] = rows.is_array() ? std::move(rows) : ordered_json::array();
  out["rawCount"] = log.raw;
  // 0 can stand for "no dated record" because dated times start at 1; a total of -1 stands for an
  // unknown one.
  out["earliest"] = log.earliest.value_or(0);
  out["latest"] = log.latest.value_or(0);
  out["paged"] = log.paged;
  out["total"] = log.total.value_or(-1);
  return out;
}

// Has the same keys as a successful payload, so readers need no second shape.
ordered_json traffic_failure_payload() { return traffic_payload(TrafficLog{}, ordered_json::array()); }

}  // namespace vorla::traffic
