// load_traffic_log: the last seven local days of traffic, on the account command frame. The
// pages and the day arithmetic are client/traffic.hpp's; this body sends and sums up.
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "client/traffic.hpp"
#include "desktop/pages/account_frame.hpp"
#include "desktop/pages/commands.hpp"

namespace vorla::desktop {
namespace {

constexpr std::string_view kTrafficPath = "/user/stat/getTrafficLog";

ClientResult<traffic::TrafficLog> traffic_page(const AccountCall& call,
                                               std::optional<std::string> query) {
  auto answer = account_data(call, "GET", kTrafficPath, std::move(query));
  if (!answer) return fail(std::move(answer).error());
  auto log = traffic::read_traffic_log(answer->status, answer->value);
  if (!log) return fail(answer_error(std::move(log).error()));
  return std::move(log).value();
}

}  // namespace

CommandReply cmd_load_traffic_log(CommandContext& ctx, const LoadTrafficLogArgs& args) {
  const std::int64_t offset_secs = args.offset_secs;
  const std::int64_t now_unix = args.now_unix;
  return run_account_command(
      ctx.state, traffic::traffic_failure_payload(),
      [offset_secs, now_unix](const AccountCall& call) -> AccountOutcome {
        auto first = traffic_page(call, std::nullopt);
        if (!first) return std::move(first).error();
        traffic::TrafficLog log = std::move(first).value();
        if (traffic::needs_more_pages(log)) {
          const std::int64_t total = *log.total;  // needs_more_pages: there is one
          std::vector<traffic::TrafficRecord> collected = log.records;
          for (int page = 2; page <= traffic::kLastTrafficPage &&
                             static_cast<std::int64_t>(collected.size()) < total;
               ++page) {
            // A failed later page fails the whole command; what was collected is dropped.
            auto next = traffic_page(call, traffic::traffic_page_query(page));
            if (!next) return std::move(next).error();
            if (!traffic::merge_traffic_page(collected, next->records)) break;
          }
          log.records = std::move(collected);
          traffic::recount(log);  // paged and total stay those of page one
        }
        nlohmann::ordered_json rows = traffic::traffic_rows(log.records, offset_secs, now_unix);
        if (traffic::traffic_dump_enabled(std::getenv("VORLANE_TRAFFIC_DUMP"))) {
          const std::string line = traffic::traffic_dump_line(log, rows.size());
          std::fprintf(stderr, "%s\n", line.c_str());
        }
        return AccountSuccess{traffic::traffic_payload(log, std::move(rows)), ""};
      });
}

}  // namespace vorla::desktop
